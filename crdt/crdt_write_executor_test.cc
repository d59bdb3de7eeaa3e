#include "crdt/crdt_write_executor.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "crdt/rewrite_errors.h"
#include "crdt/sqlite_write_target.h"
#include "sql/sqlite/connection.h"
#include "testing/fakes/temp_dir.h"

namespace qv::crdt {
namespace {

using namespace std::chrono_literals;
using sqlite::Connection;

constexpr Instant kT = Instant::fromMillis(1709629621250);
const std::string kNode = "6f1c2a9e-0b7d-4c3e-8a5f-9d2e4b6c8a10";
const Hlc kH1(kT, 0, kNode);
const Hlc kH2(kT + 1s, 0, kNode);
const Hlc kH3(kT + 2s, 5, kNode);

struct Stamped {
  sql::Value isDeleted;
  std::string hlc;
  std::string nodeId;
  std::string modified;
  bool operator==(const Stamped&) const = default;
};

Stamped stampedBy(const Hlc& hlc, std::int64_t isDeleted = 0) {
  return {isDeleted, hlc.toString(), hlc.nodeId(), hlc.toString()};
}

std::ostream& operator<<(std::ostream& out, const Stamped& s) {
  out << "{is_deleted=";
  if (const auto* v = std::get_if<std::int64_t>(&s.isDeleted)) out << *v; else out << "?";
  return out << ", hlc=" << s.hlc << ", node_id=" << s.nodeId << ", modified=" << s.modified << "}";
}

// A real database file; tables are created through the executor, so tracked
// ones carry the hidden columns as in the product.
class CrdtRewriteExecutorTest : public ::testing::Test {
 protected:
  CrdtRewriteExecutorTest() : connection_(Connection::open(dir_.file("entry.db"))), target_(connection_) {
    run("CREATE TABLE epochs (id TEXT PRIMARY KEY, title TEXT, n INTEGER)");
    run("CREATE TABLE IF NOT EXISTS autotracking_operation_witness (token TEXT PRIMARY KEY, digest TEXT NOT NULL, "
        "epoch_ids TEXT NOT NULL, is_deleted INTEGER NOT NULL DEFAULT 0)");
  }

  // One statement through a fresh single-statement executor stamped `hlc`.
  ExecuteResult run(std::string_view sql, const Args& args = {}, const Hlc& hlc = kH1) {
    CrdtExecutor executor(target_, tables_, hlc);
    changed_.clear();
    ExecuteResult result = executor.execute(sql, args);
    changed_ = executor.changedTables();
    return result;
  }

  // Runs `sql` expecting it to fail; answers the executor's changed tables.
  std::set<std::string> runFailing(std::string_view sql, const Args& args = {}) {
    CrdtExecutor executor(target_, tables_, kH2);
    EXPECT_ANY_THROW(executor.execute(sql, args)) << sql;
    return executor.changedTables();
  }

  void insertEpoch(const std::string& id, const std::string& title, std::int64_t n = 0, const Hlc& hlc = kH1) {
    run("INSERT INTO epochs (id, title, n) VALUES (?, ?, ?)", {id, title, n}, hlc);
  }

  Stamped stampOf(std::string_view table, const std::string& id) {
    auto row = connection_.queryOne("SELECT is_deleted, hlc, node_id, modified FROM \"" + std::string(table) +
                                        "\" WHERE id = ?",
                                    {id});
    EXPECT_TRUE(row) << "no row " << id;
    if (!row) return {};
    return {(*row)[0], row->getText("hlc"), row->getText("node_id"), row->getText("modified")};
  }

  std::string titleOf(const std::string& id) {
    return connection_.queryOne("SELECT title FROM epochs WHERE id = ?", {id})->getText("title");
  }

  std::int64_t count(std::string_view sql) { return std::get<std::int64_t>(connection_.queryOne(sql)->values()[0]); }

  std::vector<std::string> columnNames(std::string_view table) {
    std::vector<std::string> names;
    for (const auto& column : connection_.columnsOf(table)) names.push_back(column.name);
    return names;
  }

  test::TempDir dir_;
  Connection connection_;
  SqliteWriteTarget target_;
  TrackedTables tables_{std::set<std::string, std::less<>>{"autotracking_operation_witness"}};
  std::set<std::string> changed_;
};

TEST_F(CrdtRewriteExecutorTest, CreateTableAppendsHiddenColumnsWithTheirDeclarations) {
  const auto columns = connection_.columnsOf("epochs");
  ASSERT_EQ(columnNames("epochs"),
            (std::vector<std::string>{"id", "title", "n", "is_deleted", "hlc", "node_id", "modified"}));
  EXPECT_EQ(columns[3].type, "INTEGER");
  EXPECT_FALSE(columns[3].notNull);
  EXPECT_EQ(columns[3].defaultValue, "0");
  for (std::size_t i = 4; i < 7; ++i) {
    EXPECT_EQ(columns[i].type, "TEXT");
    EXPECT_TRUE(columns[i].notNull);
  }
  EXPECT_TRUE(changed_.empty());
}

TEST_F(CrdtRewriteExecutorTest, CreateTableKeepsOptionsAndConstraints) {
  run("CREATE TABLE IF NOT EXISTS users (id TEXT NOT NULL, email TEXT NOT NULL, PRIMARY KEY (id)) WITHOUT ROWID, STRICT");
  run("CREATE TABLE IF NOT EXISTS users (id TEXT)");  // already there: a no-op
  const auto table = connection_.queryOne("SELECT wr, strict FROM pragma_table_list WHERE name = 'users'");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->getInt("wr"), 1);
  EXPECT_EQ(table->getInt("strict"), 1);
  EXPECT_EQ(columnNames("users"), (std::vector<std::string>{"id", "email", "is_deleted", "hlc", "node_id", "modified"}));
  EXPECT_EQ(connection_.columnsOf("users")[0].primaryKeyIndex, 1);
}

TEST_F(CrdtRewriteExecutorTest, InsertStampsRowWithExecutorClock) {
  run("INSERT INTO epochs (id, title) VALUES (?, ?)", {"a", "b"});
  EXPECT_EQ(stampOf("epochs", "a"), stampedBy(kH1));
  EXPECT_EQ(titleOf("a"), "b");
  EXPECT_EQ(changed_, std::set<std::string>{"epochs"});
}

struct IsDeletedCase {
  friend void PrintTo(const IsDeletedCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  std::string column;
};

class CrdtRewriteInsertIsDeletedTest : public CrdtRewriteExecutorTest,
                                       public ::testing::WithParamInterface<IsDeletedCase> {};

TEST_P(CrdtRewriteInsertIsDeletedTest, ListedIsDeletedIsTakenAsGivenAndStampsStillAdded) {
  const std::string sql = "INSERT INTO epochs (id, " + GetParam().column + ") VALUES (?, ?)";
  const RewrittenStatement rewritten = rewriteStatement(sql, {"a", std::int64_t{1}}, Stamp(kH1), tables_);
  EXPECT_EQ(rewritten.args.size(), 5u) << "only hlc, node_id and modified appended: " << rewritten.sql;
  run(sql, {"a", std::int64_t{1}});
  EXPECT_EQ(stampOf("epochs", "a"), stampedBy(kH1, 1));
}

INSTANTIATE_TEST_SUITE_P(Cases, CrdtRewriteInsertIsDeletedTest,
                         ::testing::Values(IsDeletedCase{"LowerCase", "is_deleted"},
                                           IsDeletedCase{"UpperCase", "IS_DELETED"},
                                           IsDeletedCase{"QuotedMixedCase", "\"Is_Deleted\""}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PlaceholderCase {
  friend void PrintTo(const PlaceholderCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  std::string sql;
  std::string appendedPlaceholders;  // as they appear in the text that runs
};

class CrdtRewritePlaceholderTest : public CrdtRewriteExecutorTest,
                                   public ::testing::WithParamInterface<PlaceholderCase> {};

TEST_P(CrdtRewritePlaceholderTest, CallerArgumentsLandInTheirColumnsAndStampsAfter) {
  const PlaceholderCase& c = GetParam();
  const Args args = {"a", "title", std::int64_t{7}};
  const RewrittenStatement rewritten = rewriteStatement(c.sql, args, Stamp(kH1), tables_);
  EXPECT_NE(rewritten.sql.find(c.appendedPlaceholders), std::string::npos) << rewritten.sql;
  run(c.sql, args);
  EXPECT_EQ(titleOf("a"), "title");
  EXPECT_EQ(connection_.queryOne("SELECT n FROM epochs WHERE id = 'a'")->getInt("n"), 7);
  EXPECT_EQ(stampOf("epochs", "a"), stampedBy(kH1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrdtRewritePlaceholderTest,
    ::testing::Values(
        PlaceholderCase{"Bare", "INSERT INTO epochs (id, title, n) VALUES (?, ?, ?)", "?4, ?5, ?6, ?7)"},
        PlaceholderCase{"Dollar", "INSERT INTO epochs (id, title, n) VALUES ($1, $2, $3)", "$4, $5, $6, $7)"},
        PlaceholderCase{"DollarOutOfOrder", "INSERT INTO epochs (n, id, title) VALUES ($3, $1, $2)", "$4, $5, $6, $7)"},
        // The bare "?" in third position is the third argument.
        PlaceholderCase{"BareMixedWithNumbered", "INSERT INTO epochs (id, title, n) VALUES (?, ?2, ?)",
                        "(?1, ?2, ?3, ?4, ?5, ?6, ?7)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CrdtRewriteExecutorTest, ValuesWithQuotesAndPlaceholderTextAreStoredIntact) {
  const std::string tricky = "O'Brien \"?1\" $2 -- /*";
  run("INSERT INTO epochs (id, title) VALUES ($1, $2)", {"a", tricky});
  EXPECT_EQ(titleOf("a"), tricky);
}

TEST_F(CrdtRewriteExecutorTest, InsertSelectCopiesEveryRowWithExecutorStamps) {
  run("CREATE TABLE archive (id TEXT PRIMARY KEY, title TEXT)");
  insertEpoch("a", "x", 1);
  insertEpoch("b", "y", 2);
  insertEpoch("c", "z", 3);
  run("INSERT INTO archive (id, title) SELECT id, title FROM epochs WHERE n >= ?", {std::int64_t{2}}, kH2);
  EXPECT_EQ(count("SELECT count(*) FROM archive"), 2);
  EXPECT_EQ(stampOf("archive", "b"), stampedBy(kH2));
  EXPECT_EQ(stampOf("archive", "c"), stampedBy(kH2));
  EXPECT_EQ(changed_, std::set<std::string>{"archive"});
}

TEST_F(CrdtRewriteExecutorTest, InsertSelectThatListsStampsKeepsTheCopiedOnes) {
  run("CREATE TABLE archive (id TEXT PRIMARY KEY, title TEXT)");
  insertEpoch("a", "x", 1, kH1);
  run("DELETE FROM epochs WHERE id = 'a'", {}, kH2);
  run("INSERT INTO archive (id, title, is_deleted, hlc, node_id, modified) "
      "SELECT id, title, is_deleted, hlc, node_id, modified FROM epochs",
      {}, kH3);
  EXPECT_EQ(stampOf("archive", "a"), stampedBy(kH2, 1));
}

struct UpsertCase {
  friend void PrintTo(const UpsertCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  std::string action;
  std::string expectedTitle;
  Stamped expectedStamp;
};

class CrdtRewriteUpsertTest : public CrdtRewriteExecutorTest,
                              public ::testing::WithParamInterface<UpsertCase> {};

TEST_P(CrdtRewriteUpsertTest, ConflictOnSoftDeletedRow) {
  insertEpoch("a", "old", 0, kH1);
  run("DELETE FROM epochs WHERE id = ?", {"a"}, kH2);
  run("INSERT INTO epochs (id, title) VALUES (?, ?) ON CONFLICT (id) " + GetParam().action, {"a", "new"}, kH3);
  EXPECT_EQ(titleOf("a"), GetParam().expectedTitle);
  EXPECT_EQ(stampOf("epochs", "a"), GetParam().expectedStamp);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrdtRewriteUpsertTest,
    ::testing::Values(UpsertCase{"DoUpdateRevivesWithNewStamps", "DO UPDATE SET title = excluded.title", "new",
                                 stampedBy(kH3, 0)},
                      UpsertCase{"DoNothingKeepsOldStamps", "DO NOTHING", "old", stampedBy(kH2, 1)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CrdtRewriteExecutorTest, EveryDoUpdateClauseRestampsTheRowItChanges) {
  run("CREATE TABLE pairs (id TEXT PRIMARY KEY, code TEXT UNIQUE, v TEXT)");
  run("INSERT INTO pairs (id, code, v) VALUES ('p', 'c', 'old')", {}, kH1);
  run("INSERT INTO pairs (id, code, v) VALUES ('q', 'c', 'new') ON CONFLICT (id) DO NOTHING "
      "ON CONFLICT (code) DO UPDATE SET v = excluded.v",
      {}, kH2);
  EXPECT_EQ(connection_.queryOne("SELECT v FROM pairs WHERE id = 'p'")->getText("v"), "new");
  EXPECT_EQ(stampOf("pairs", "p"), stampedBy(kH2));
}

TEST_F(CrdtRewriteExecutorTest, UpdateStampsAndLeavesSoftDeletedRowDeleted) {
  insertEpoch("a", "x", 0, kH1);
  insertEpoch("b", "y", 0, kH1);
  run("DELETE FROM epochs WHERE id = 'b'", {}, kH1);
  run("UPDATE epochs SET title = ?", {"z"}, kH2);
  EXPECT_EQ(stampOf("epochs", "a"), stampedBy(kH2, 0));
  EXPECT_EQ(stampOf("epochs", "b"), stampedBy(kH2, 1));
  run("UPDATE epochs SET is_deleted = 0 WHERE id = ?", {"b"}, kH3);
  EXPECT_EQ(stampOf("epochs", "b"), stampedBy(kH3, 0));
}

TEST_F(CrdtRewriteExecutorTest, UpdateMatchingNoRowStillCountsTableAsChanged) {
  insertEpoch("a", "x");
  run("UPDATE epochs SET title = ? WHERE id = ?", {"z", "missing"}, kH2);
  EXPECT_EQ(changed_, std::set<std::string>{"epochs"});
  EXPECT_EQ(stampOf("epochs", "a"), stampedBy(kH1));
  EXPECT_EQ(titleOf("a"), "x");
}

TEST_F(CrdtRewriteExecutorTest, DeleteKeepsRowAndRestampsOnEveryDelete) {
  insertEpoch("a", "x");
  run("DELETE FROM epochs WHERE id = ?", {"a"}, kH2);
  EXPECT_EQ(stampOf("epochs", "a"), stampedBy(kH2, 1));
  EXPECT_EQ(changed_, std::set<std::string>{"epochs"});
  run("DELETE FROM epochs WHERE id = ?", {"a"}, kH3);
  EXPECT_EQ(stampOf("epochs", "a"), stampedBy(kH3, 1));
  EXPECT_EQ(titleOf("a"), "x");
}

TEST_F(CrdtRewriteExecutorTest, DeleteReturningAnswersSoftDeletedRowsAfterUpdate) {
  insertEpoch("a", "x", 1);
  insertEpoch("b", "y", 2);
  const ExecuteResult result = run("DELETE FROM epochs WHERE n > ? RETURNING id, is_deleted, hlc", {std::int64_t{1}}, kH2);
  const auto* rows = std::get_if<QueryResult>(&result);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0].getText("id"), "b");
  EXPECT_EQ(rows->rows[0].getInt("is_deleted"), 1);
  EXPECT_EQ(rows->rows[0].getText("hlc"), kH2.toString());
  EXPECT_TRUE(rows->sql.starts_with("UPDATE")) << rows->sql;
  EXPECT_EQ(changed_, std::set<std::string>{"epochs"});
}

TEST_F(CrdtRewriteExecutorTest, InsertReturningAnswersStampedRow) {
  const ExecuteResult result = run("INSERT INTO epochs (id) VALUES (?) RETURNING modified", {"a"}, kH2);
  ASSERT_TRUE(std::holds_alternative<QueryResult>(result));
  EXPECT_EQ(std::get<QueryResult>(result).rows.at(0).getText("modified"), kH2.toString());
}

TEST_F(CrdtRewriteExecutorTest, ExcludedTableRunsUnchangedAndDeletesPhysically) {
  EXPECT_EQ(columnNames("autotracking_operation_witness"),
            (std::vector<std::string>{"token", "digest", "epoch_ids", "is_deleted"}));
  run("INSERT INTO autotracking_operation_witness (token, digest, epoch_ids) VALUES (?, ?, ?)", {"t", "d", "[]"});
  EXPECT_TRUE(changed_.empty());
  const ExecuteResult returned =
      run("UPDATE autotracking_operation_witness SET digest = ? WHERE token = ? RETURNING digest", {"e", "t"});
  ASSERT_TRUE(std::holds_alternative<QueryResult>(returned));
  EXPECT_EQ(std::get<QueryResult>(returned).rows.at(0).getText("digest"), "e");
  run("DELETE FROM autotracking_operation_witness WHERE token = ?", {"t"});
  EXPECT_EQ(count("SELECT count(*) FROM autotracking_operation_witness"), 0);
  EXPECT_TRUE(changed_.empty());
}

TEST_F(CrdtRewriteExecutorTest, SchemaQualifiedStatementsCountTheBareTableName) {
  run("INSERT INTO main.epochs (id) VALUES (?)", {"a"});
  EXPECT_EQ(changed_, std::set<std::string>{"epochs"});
  EXPECT_EQ(stampOf("epochs", "a"), stampedBy(kH1));
}

TEST_F(CrdtRewriteExecutorTest, NamesThatNeedQuotesWorkEndToEnd) {
  run("CREATE TABLE \"order items\" (id TEXT PRIMARY KEY, \"group\" TEXT)");
  run("INSERT INTO \"order items\" (id, \"group\") VALUES (?, ?)", {"a", "g"});
  run("DELETE FROM \"order items\" WHERE \"group\" = ?", {"g"}, kH2);
  EXPECT_EQ(stampOf("order items", "a"), stampedBy(kH2, 1));
  EXPECT_EQ(changed_, std::set<std::string>{"order items"});
}

TEST_F(CrdtRewriteExecutorTest, BeginIsRefusedAndNothingRuns) {
  try {
    run("BEGIN");
    FAIL() << "BEGIN was not refused";
  } catch (const UnsupportedStatementError& e) {
    EXPECT_STREQ(e.what(), "Unsupported statement: BEGIN.\nUse transaction() instead.");
  }
  EXPECT_FALSE(connection_.inTransaction());
}

TEST_F(CrdtRewriteExecutorTest, RollbackIsNotRefused) {
  connection_.execute("BEGIN");
  insertEpoch("a", "x");
  run("ROLLBACK");
  EXPECT_FALSE(connection_.inTransaction());
  EXPECT_EQ(count("SELECT count(*) FROM epochs"), 0);
}

struct RefusalCase {
  friend void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  std::string sql;
  Args args;
  std::string messageStart;
  std::function<bool(const std::exception&)> isExpectedType;
};

template <class E>
std::function<bool(const std::exception&)> ofType() {
  return [](const std::exception& e) { return dynamic_cast<const E*>(&e) != nullptr; };
}

class CrdtRewriteRefusalTest : public CrdtRewriteExecutorTest,
                               public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CrdtRewriteRefusalTest, RefusesBeforeAnythingRuns) {
  const RefusalCase& c = GetParam();
  insertEpoch("keep", "x");
  CrdtExecutor executor(target_, tables_, kH2);
  try {
    executor.execute(c.sql, c.args);
    FAIL() << "not refused: " << c.sql;
  } catch (const std::exception& e) {
    EXPECT_TRUE(c.isExpectedType(e)) << e.what();
    EXPECT_TRUE(std::string(e.what()).starts_with(c.messageStart)) << e.what();
  }
  EXPECT_TRUE(executor.changedTables().empty());
  EXPECT_EQ(count("SELECT count(*) FROM epochs"), 1);
  EXPECT_EQ(stampOf("epochs", "keep"), stampedBy(kH1));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrdtRewriteRefusalTest,
    ::testing::Values(
        RefusalCase{"SeveralValuesRows", "INSERT INTO epochs (id) VALUES ('a'), ('b')", {},
                    "An INSERT into the tracked table epochs with several VALUES rows",
                    ofType<UnsupportedStatementError>()},
        RefusalCase{"TextAfterFirstStatement", "UPDATE epochs SET title = 'y'; DELETE FROM epochs", {},
                    "Only one statement can run per call", ofType<UnsupportedStatementError>()},
        RefusalCase{"DefaultValues", "INSERT INTO epochs (id) DEFAULT VALUES", {},
                    "Unsupported data source: DefaultValues", ofType<UnimplementedFeatureError>()},
        RefusalCase{"NoColumnList", "INSERT INTO epochs VALUES ('a', 'b', 1)", {},
                    "An INSERT into the tracked table epochs must list its target columns",
                    ofType<UnsupportedStatementError>()},
        RefusalCase{"CreateTableAsSelect", "CREATE TABLE copy AS SELECT * FROM epochs", {},
                    "CREATE TABLE copy ... AS SELECT", ofType<UnsupportedStatementError>()},
        RefusalCase{"PlaceholderBeyondArguments", "UPDATE epochs SET title = ?2 WHERE id = ?1", {"keep"},
                    "The statement reads argument ?2 but only 1 arguments were given",
                    ofType<StatementArgumentError>()},
        RefusalCase{"Commit", "COMMIT", {}, "Unsupported statement: COMMIT.", ofType<UnsupportedStatementError>()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CrdtRewriteExecutorTest, UnreadableStatementRunsAsWrittenWithoutStamps) {
  run("CREATE VIEW live_epochs AS SELECT id FROM epochs WHERE is_deleted = 0");
  EXPECT_TRUE(changed_.empty());
  insertEpoch("a", "x");
  EXPECT_EQ(count("SELECT count(*) FROM live_epochs"), 1);
  EXPECT_THROW(run("SELEC 1"), sqlite::SqliteError);
}

TEST_F(CrdtRewriteExecutorTest, FailedStatementDoesNotCountTableAsChanged) {
  insertEpoch("a", "x");
  EXPECT_TRUE(runFailing("INSERT INTO epochs (id) VALUES (?)", {"a"}).empty());
  EXPECT_EQ(stampOf("epochs", "a"), stampedBy(kH1));
}

TEST_F(CrdtRewriteExecutorTest, QueryRunsWritesUnstampedAndNumbersPlaceholders) {
  CrdtExecutor executor(target_, tables_, kH2);
  executor.query("INSERT INTO epochs (id, title, is_deleted, hlc, node_id, modified) VALUES (?, ?, 0, ?, ?, ?)",
                 {"a", "x", kH1.toString(), kH1.nodeId(), kH1.toString()});
  EXPECT_EQ(stampOf("epochs", "a"), stampedBy(kH1));
  EXPECT_TRUE(executor.changedTables().empty());
  const Rows rows = executor.query("SELECT id FROM epochs WHERE id = $1 AND title = ?", {"a", "x"});
  ASSERT_EQ(rows.size(), 1u);
  // Soft-deleted rows are not filtered here.
  run("DELETE FROM epochs", {}, kH2);
  EXPECT_EQ(executor.query("SELECT id FROM epochs", {}).size(), 1u);
}

TEST_F(CrdtRewriteExecutorTest, QueryRunsUnreadableTextUnchanged) {
  CrdtExecutor executor(target_, tables_, kH2);
  const Rows plan = executor.query("EXPLAIN QUERY PLAN SELECT * FROM epochs WHERE id = ?", {"a"});
  EXPECT_FALSE(plan.empty());
}

TEST_F(CrdtRewriteExecutorTest, BatchRecordsWithOneStampAndRunsAtCommit) {
  insertEpoch("a", "x");
  SqliteBatchTarget batch(connection_);
  BatchExecutor executor(batch, tables_, kH2);
  executor.execute("INSERT INTO epochs (id, title) VALUES (?, ?)", {"b", "y"});
  executor.execute("UPDATE epochs SET title = ? WHERE id = ?", {"z", "a"});
  executor.execute("DELETE FROM epochs WHERE id = ?", {"b"});
  EXPECT_EQ(count("SELECT count(*) FROM epochs"), 1);
  EXPECT_EQ(titleOf("a"), "x");
  EXPECT_EQ(executor.changedTables(), std::set<std::string>{"epochs"});
  executor.commit();
  EXPECT_EQ(titleOf("a"), "z");
  EXPECT_EQ(stampOf("epochs", "a"), stampedBy(kH2));
  EXPECT_EQ(stampOf("epochs", "b"), stampedBy(kH2, 1));
}

TEST_F(CrdtRewriteExecutorTest, BatchCannotAnswerRows) {
  SqliteBatchTarget batch(connection_);
  BatchExecutor executor(batch, tables_, kH2);
  EXPECT_THROW(executor.execute("DELETE FROM epochs RETURNING id"), UnsupportedStatementError);
  EXPECT_THROW(executor.query("SELECT 1"), UnsupportedStatementError);
  EXPECT_TRUE(batch.statements().empty());
  EXPECT_TRUE(executor.changedTables().empty());
}

TEST_F(CrdtRewriteExecutorTest, FailingBatchLeavesNoRowChanged) {
  insertEpoch("a", "x");
  SqliteBatchTarget batch(connection_);
  BatchExecutor executor(batch, tables_, kH2);
  executor.execute("UPDATE epochs SET title = 'y' WHERE id = 'a'");
  executor.execute("INSERT INTO epochs (id) VALUES ('a')");
  EXPECT_THROW(executor.commit(), sqlite::SqliteError);
  EXPECT_EQ(titleOf("a"), "x");
  EXPECT_EQ(stampOf("epochs", "a"), stampedBy(kH1));
}

TEST_F(CrdtRewriteExecutorTest, TransactionWritesAfterMergeAreStampedLater) {
  FakeClock wall(kT);
  const Hlc merged(kT + 5s, 3, kNode);
  connection_.transaction([&] {
    SqlCrdtTransactionExecutor executor(target_, tables_, kH1);
    executor.execute("INSERT INTO epochs (id) VALUES (?)", {"before"});
    executor.advancePast(merged, wall);
    executor.addChangedTables({"users"});
    executor.execute("INSERT INTO epochs (id) VALUES (?)", {"after"});
    EXPECT_EQ(executor.hlc(), Hlc(kT + 5s, 4, kNode));
    EXPECT_EQ(executor.changedTables(), (std::set<std::string>{"epochs", "users"}));
    EXPECT_EQ(&executor.transaction(), &target_);
  });
  EXPECT_EQ(stampOf("epochs", "before"), stampedBy(kH1));
  EXPECT_EQ(stampOf("epochs", "after"), stampedBy(Hlc(kT + 5s, 4, kNode)));
}

TEST_F(CrdtRewriteExecutorTest, AdvancePastOlderValueIncrementsCurrentOne) {
  FakeClock wall(kT);
  SqlCrdtTransactionExecutor executor(target_, tables_, Hlc(kT + 2s, 7, kNode));
  executor.advancePast(kH1, wall);
  EXPECT_EQ(executor.hlc(), Hlc(kT + 2s, 8, kNode));
}

}  // namespace
}  // namespace qv::crdt
