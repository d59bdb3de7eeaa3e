#include "crdt/query/crdt_query_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "crdt/query/deleted_rows_mode.h"
#include "crdt/query/query_test_support.h"
#include "sql/parse_error.h"
#include "sql/parser.h"
#include "sql/printer.h"

namespace qv::query {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using test::firstColumn;
using test::kWitness;

Task<std::int64_t> insertEpoch(QueryDatabase& database, std::string id, std::string title, std::string user) {
  return database.insert("INSERT INTO epochs (id, title, user_id) VALUES (?, ?, ?)",
                         sqlite::Args{std::move(id), std::move(title), std::move(user)});
}

// e1 live (user u1), e2 deleted (user u1), e3 with is_deleted NULL (user u2,
// who is deleted); the witness table is untracked.
Task<void> seedRows(QueryDatabase& database) {
  co_await database.insert("INSERT INTO users (id, email) VALUES ('u1', 'a@x')");
  co_await database.insert("INSERT INTO users (id, email) VALUES ('u2', 'b@x')");
  co_await insertEpoch(database, "e1", "one", "u1");
  co_await insertEpoch(database, "e2", "two", "u1");
  co_await insertEpoch(database, "e3", "three", "u2");
  co_await database.insert("INSERT INTO " + kWitness + " (id) VALUES ('w1')");
  co_await database.remove("DELETE FROM epochs WHERE id = 'e2'");
  co_await database.remove("DELETE FROM users WHERE id = 'u2'");
}

Task<void> seed(QueryDatabase& database, crdt::SqliteCrdt& store) {
  co_await database.transaction([&database] { return seedRows(database); });
  store.query("UPDATE epochs SET is_deleted = NULL WHERE id = 'e3'");
}

struct FilterCase {
  std::string name;
  std::string sql;
  sqlite::Args args;
  std::vector<std::string> hidden;   // what a plain read sees
  std::vector<std::string> visible;  // what the same read sees inside queryDeleted

  friend void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }
};

class ReadFilterTest : public test::QueryTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(ReadFilterTest, SeesTheRowsOfItsMode) {
  const FilterCase& c = GetParam();
  run(seed(*database_, store()));

  EXPECT_THAT(firstColumn(run(database_->select(c.sql, c.args))), ElementsAreArray(c.hidden)) << c.sql;
  EXPECT_THAT(firstColumn(run(queryDeleted(database_->select(c.sql, c.args)))), ElementsAreArray(c.visible)) << c.sql;
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReadFilterTest,
    ::testing::Values(
        FilterCase{"PlainTable", "SELECT id FROM epochs", {}, {"e1", "e3"}, {"e1", "e2", "e3"}},
        FilterCase{"Alias", "SELECT e.id FROM epochs AS e WHERE e.title <> ''", {}, {"e1", "e3"}, {"e1", "e2", "e3"}},
        FilterCase{"SchemaQualified", "SELECT id FROM main.epochs", {}, {"e1", "e3"}, {"e1", "e2", "e3"}},
        FilterCase{"JoinOfTwoTrackedTables", "SELECT e.id FROM epochs e JOIN users u ON u.id = e.user_id", {},
                   {"e1"}, {"e1", "e2", "e3"}},
        FilterCase{"SubSelectHidesDeletedInEveryMode", "SELECT id FROM (SELECT id FROM epochs) AS s", {},
                   {"e1", "e3"}, {"e1", "e3"}},
        FilterCase{"JoinWithSubSelect",
                   "SELECT u.id FROM users u JOIN (SELECT user_id FROM epochs) s ON s.user_id = u.id", {}, {"u1"},
                   {"u1", "u2"}},
        FilterCase{"CommonTableExpressionFilteredByName",
                   "WITH live AS (SELECT id, is_deleted FROM epochs) SELECT id FROM live", {}, {"e1", "e3"},
                   {"e1", "e2", "e3"}},
        FilterCase{"CompoundSelectUnfiltered", "SELECT id FROM epochs UNION ALL SELECT id FROM epochs WHERE 0", {},
                   {"e1", "e2", "e3"}, {"e1", "e2", "e3"}},
        FilterCase{"UntrackedTableUnfiltered", "SELECT id FROM " + kWitness, {}, {"w1"}, {"w1"}},
        FilterCase{"ConditionKeepsAnOrWhereApart", "SELECT id FROM epochs WHERE id = 'e2' OR id = 'e1'", {},
                   {"e1"}, {"e1", "e2"}},
        FilterCase{"SubSelectInWhereUnfiltered",
                   "SELECT id FROM users WHERE id IN (SELECT user_id FROM epochs WHERE id = 'e2')", {}, {"u1"}, {"u1"}},
        FilterCase{"DollarPlaceholders", "SELECT id FROM epochs WHERE id = $1 OR id = $2", {"e2", "e3"}, {"e3"},
                   {"e2", "e3"}},
        FilterCase{"BarePlaceholders", "SELECT id FROM epochs WHERE id IN (?, ?)", {"e1", "e2"}, {"e1"},
                   {"e1", "e2"}},
        FilterCase{"CatalogueUnfiltered", "SELECT name FROM sqlite_master WHERE name = 'users'", {}, {"users"},
                   {"users"}}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

TEST(ReadFilter, ConditionsFollowTheWhereInReferenceOrder) {
  std::unique_ptr<sql::Statement> statement = sql::parseStatement("SELECT * FROM epochs e, users WHERE e.id = ?1");
  CrdtQueryUtils::prepareSelectStatement(*statement->as<sql::Select>(), DeletedRows::Hidden, crdt::TrackedTables());
  EXPECT_EQ(sql::printStatement(*statement),
            "SELECT * FROM epochs AS e, users WHERE e.id = ?1 AND (e.is_deleted = 0 OR e.is_deleted IS NULL) AND "
            "(users.is_deleted = 0 OR users.is_deleted IS NULL)");
}

struct SpecialCase {
  std::string sql;
  bool special;

  friend void PrintTo(const SpecialCase& c, std::ostream* out) { *out << c.sql; }
};

class SpecialQueryTest : public ::testing::TestWithParam<SpecialCase> {};

TEST_P(SpecialQueryTest, IsRecognised) {
  const SpecialCase& c = GetParam();
  std::unique_ptr<sql::Statement> statement;
  try {
    statement = sql::parseStatement(c.sql);
  } catch (const sql::SqlParseError&) {
  }
  EXPECT_EQ(CrdtQueryUtils::isSpecialQuery(c.sql, statement.get()), c.special) << c.sql;
}

INSTANTIATE_TEST_SUITE_P(Queries, SpecialQueryTest,
                         ::testing::Values(SpecialCase{"PRAGMA user_version;", true},
                                           SpecialCase{"  pragma table_info(epochs)", true},
                                           SpecialCase{"select 1", true}, SpecialCase{"SELECT 1;", true},
                                           SpecialCase{"SELECT name FROM sqlite_master", true},
                                           SpecialCase{"SELECT * FROM sqlite_schema WHERE type = 'table'", true},
                                           SpecialCase{"SELECT * FROM information_schema.tables", true},
                                           SpecialCase{"SELECT 2", false}, SpecialCase{"SELECT * FROM epochs", false},
                                           SpecialCase{"SELECT * FROM sqlite_master, epochs", false}));

TEST(PrepareCreateTableQuery, DropsDeclaredHiddenColumnsOfTrackedTables) {
  const std::string prepared = CrdtQueryUtils::prepareCreateTableQuery(
      "CREATE TABLE t (id TEXT NOT NULL, hlc TEXT, is_deleted INTEGER, modified TEXT, node_id TEXT, HLCX TEXT)",
      crdt::TrackedTables());
  EXPECT_EQ(prepared, "CREATE TABLE t (id TEXT NOT NULL, HLCX TEXT)");
}

TEST(PrepareCreateTableQuery, LeavesExcludedTablesAsWritten) {
  const std::string sql = "CREATE TABLE w (id TEXT, hlc TEXT)";
  EXPECT_EQ(CrdtQueryUtils::prepareCreateTableQuery(sql, crdt::TrackedTables(std::set<std::string, std::less<>>{"w"})),
            sql);
}

TEST(PrepareCreateTableQuery, RefusesOtherStatements) {
  EXPECT_THROW(CrdtQueryUtils::prepareCreateTableQuery("INSERT INTO t VALUES ('CREATE TABLE')", crdt::TrackedTables()),
               sql::SqlParseError);
}

TEST(PrepareCustomStatement, PreparesOnlyRealCreateTables) {
  const crdt::TrackedTables tracked;
  EXPECT_EQ(CrdtQueryUtils::prepareCustomStatement("INSERT INTO t (a) VALUES ('CREATE TABLE x (hlc)')", tracked),
            "INSERT INTO t (a) VALUES ('CREATE TABLE x (hlc)')");
  EXPECT_EQ(CrdtQueryUtils::prepareCustomStatement("create table t (a TEXT, hlc TEXT)", tracked),
            "CREATE TABLE t (a TEXT)");
}

}  // namespace
}  // namespace qv::query
