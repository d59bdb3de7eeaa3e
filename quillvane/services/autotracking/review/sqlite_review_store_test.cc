#include "quillvane/services/autotracking/review/sqlite_review_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/context.h"
#include "base/async/run.h"
#include "base/process/run_process.h"
#include "quillvane/services/autotracking/review/review_test_support.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using namespace review_test;

const std::vector<std::string> kTables = {"schema_metadata",         "contribution_review_operations",
                                          "review_decisions",        "accepted_epoch_evidence",
                                          "review_relationships",    "activity_curations"};

// A review file as a release with that schema left it (always WAL).
void loadFixture(const std::filesystem::path& file, const std::string& name) {
  sqlite::Connection db = sqlite::Connection::open(file);
  db.enableWal();
  db.executeScript(readText(testdata(name)));
}

sqlite::Connection peek(const std::filesystem::path& file) {
  return sqlite::Connection::open(file, {.mode = sqlite::OpenOptions::Mode::readOnly});
}

std::string schemaText(sqlite::Connection& db) {
  std::string text;
  for (const auto& row : db.query("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid")) {
    text += row.getText("sql") + ";\n";
  }
  return text;
}

// Every row of the table as text, in key order.
std::vector<std::string> rowsOf(sqlite::Connection& db, const std::string& table) {
  std::vector<std::string> rows;
  for (const auto& row : db.query("SELECT * FROM " + table + " ORDER BY 1, 2")) {
    std::string text;
    for (const auto& value : row.values()) {
      if (const auto* s = std::get_if<std::string>(&value)) text += *s + "|";
      if (const auto* i = std::get_if<std::int64_t>(&value)) text += std::to_string(*i) + "|";
      if (sql::isNull(value)) text += "NULL|";
    }
    rows.push_back(text);
  }
  return rows;
}

bool isSchemaStatement(std::string_view sql) {
  for (std::string_view prefix : {"CREATE", "ALTER", "DROP", "INSERT", "UPDATE", "BEGIN", "PRAGMA user_version ="}) {
    if (sql.starts_with(prefix)) return true;
  }
  return false;
}

class ReviewStoreFile : public ::testing::Test {
 protected:
  std::unique_ptr<SqliteAutotrackingReviewStore> open() {
    return std::make_unique<SqliteAutotrackingReviewStore>(
        file, [this](std::string_view sql) { statements.emplace_back(sql); });
  }

  qv::test::TempDir temp;
  std::filesystem::path file = SqliteAutotrackingReviewStore::databasePathFor(temp.path() / "profile");
  std::vector<std::string> statements;
};

TEST_F(ReviewStoreFile, NewFileGetsTheSchemaInOneTransactionAfterThePragmas) {
  open()->close();
  EXPECT_EQ(file, temp.path() / "profile/autotracking/review/state.sqlite");
  ASSERT_GE(statements.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(statements.begin(), statements.begin() + 5),
            (std::vector<std::string>{"PRAGMA user_version", "PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON",
                                      "PRAGMA busy_timeout = 5000", "BEGIN IMMEDIATE"}));
  EXPECT_TRUE(statements[5].starts_with("CREATE TABLE schema_metadata")) << statements[5];
  EXPECT_EQ(statements.back(), "COMMIT");

  sqlite::Connection db = peek(file);
  EXPECT_EQ(schemaText(db), readText(testdata("review_store_schema.sql")));
  EXPECT_EQ(db.userVersion(), 3);
  EXPECT_EQ(rowsOf(db, "schema_metadata"), (std::vector<std::string>{"schema_version|3|"}));
  EXPECT_EQ(db.queryOne("PRAGMA journal_mode")->getText("journal_mode"), "wal");
}

TEST_F(ReviewStoreFile, ReopeningACurrentFileRunsNoSchemaStatement) {
  open()->close();
  statements.clear();
  auto store = open();
  EXPECT_EQ(store->readSchemaMetadata("schema_version"), "3");
  EXPECT_EQ(store->recoveryJournalPath().string(), file.string() + ".operation-recovery.sqlite");
  for (const std::string& sql : statements) EXPECT_FALSE(isSchemaStatement(sql)) << sql;
}

const std::vector<std::string> kLookupIndexes = {"review_decisions_session", "review_decisions_lineage_start"};

bool hasIndex(sqlite::Connection& db, const std::string& name) {
  return db.queryOne("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", {name}).has_value();
}

// A decision that only its lineage start ties to 08:00 of the day.
AutotrackingStoredSuggestion lineageDecision(const std::string& session, Instant lineageStart) {
  AutotrackingStoredSuggestion::Fields fields;
  fields.sourceSessionId = session;
  fields.sourceLineageStartAt = lineageStart;
  fields.sourceStartAt = clock(12, 0);
  fields.sourceEndAt = clock(13, 0);
  fields.localProvenance = "{}";
  return AutotrackingStoredSuggestion(fields);
}

TEST_F(ReviewStoreFile, CurrentFileWrittenWithoutTheLookupIndexesGainsThemAndKeepsItsRows) {
  {
    auto store = open();
    store->putDecision("d1", lineageDecision("s1", clock(8, 0)));
    store->putDecision("d2", suggestion("s2", clock(9, 0), clock(9, 30)));
  }
  std::vector<std::string> before;
  {
    sqlite::Connection db = sqlite::Connection::open(file);
    for (const std::string& index : kLookupIndexes) db.execute("DROP INDEX " + index);
    for (const std::string& index : kLookupIndexes) EXPECT_FALSE(hasIndex(db, index));
    before = rowsOf(db, "review_decisions");
  }
  statements.clear();
  auto store = open();
  for (const std::string& sql : statements) {
    EXPECT_FALSE(sql.starts_with("BEGIN") || sql.starts_with("PRAGMA user_version =")) << sql;
  }
  EXPECT_EQ(store->readLineageDecisions({clock(8, 0)}, {}).size(), 1u);
  store->close();

  sqlite::Connection db = peek(file);
  EXPECT_EQ(schemaText(db), readText(testdata("review_store_schema.sql")));
  EXPECT_EQ(db.userVersion(), 3);
  EXPECT_EQ(rowsOf(db, "review_decisions"), before);
}

TEST_F(ReviewStoreFile, FileWithTheLookupIndexesStaysCurrentForCodeThatDoesNotKnowThem) {
  open()->close();
  // Earlier code writes and reads the file with the statements it always
  // used, maintaining indexes it does not know of.
  {
    sqlite::Connection db = sqlite::Connection::open(file);
    db.execute("PRAGMA foreign_keys = ON");
    EXPECT_EQ(db.userVersion(), 3);
    const AutotrackingStoredSuggestion written = lineageDecision("s-old", clock(8, 0));
    db.execute(
        "INSERT INTO review_decisions(suggestion_id, source_session_id, source_start_micros, source_end_micros, "
        "state, epoch_id, decision_json) VALUES (?, ?, ?, ?, 'pending', NULL, ?) ON CONFLICT(suggestion_id) DO "
        "UPDATE SET source_session_id = excluded.source_session_id, decision_json = excluded.decision_json",
        {std::string("old"), std::string("s-old"), clock(12, 0).micros(), clock(13, 0).micros(), written.toJsonText()});
    const auto found = db.query(
        "SELECT suggestion_id FROM review_decisions WHERE state IN ('pending', 'dismissed') AND "
        "(json_extract(decision_json, '$.sourceLineageStartAt') IN (?)) ORDER BY source_start_micros, suggestion_id",
        {reviewInstantText(clock(8, 0))});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].getText("suggestion_id"), "old");
    EXPECT_EQ(db.queryOne("PRAGMA integrity_check")->getText("integrity_check"), "ok");
  }
  statements.clear();
  auto store = open();
  for (const std::string& sql : statements) EXPECT_FALSE(isSchemaStatement(sql)) << sql;
  EXPECT_TRUE(store->readLineageDecisions({clock(8, 0)}, {}).contains("old"));
  EXPECT_TRUE(store->readLineageDecisions({}, {"s-old"}).contains("old"));
  store->putDecision("old", lineageDecision("s-new", clock(8, 30)));
  EXPECT_TRUE(store->readLineageDecisions({clock(8, 0)}, {"s-old"}).empty());
  EXPECT_TRUE(store->readLineageDecisions({clock(8, 30)}, {}).contains("old"));
}

// The plan SQLite chose for a statement the store ran, with these arguments.
std::string planOf(sqlite::Connection& db, const std::string& sql, const sqlite::Args& args) {
  std::string plan;
  for (const auto& row : db.query("EXPLAIN QUERY PLAN " + sql, args)) plan += row.getText("detail") + "\n";
  return plan;
}

TEST_F(ReviewStoreFile, DayReadsReachOnlyTheirOwnRowsHoweverLongTheHistory) {
  auto store = open();
  statements.clear();
  store->readLineageDecisions({clock(8, 0)}, {"s1"});
  store->readDecisionsInWindow(clock(0, 0), clock(23, 0));
  // The reads' own statements (the lineage read first looks its index up).
  std::erase_if(statements, [](const std::string& sql) { return !sql.starts_with("SELECT suggestion_id"); });
  ASSERT_EQ(statements.size(), 2u);
  sqlite::Connection db = peek(file);
  const std::string lineage = planOf(db, statements[0], {std::string("s1"), clock(8, 0).micros(),
                                                         reviewInstantText(clock(8, 0))});
  for (const std::string& index : kLookupIndexes) EXPECT_NE(lineage.find(index), std::string::npos) << lineage;
  EXPECT_EQ(lineage.find("review_decisions_state"), std::string::npos) << lineage;
  EXPECT_EQ(lineage.find("SCAN"), std::string::npos) << lineage;
  // Bounded only by its end, the window index is walked on its own; rows are
  // read by key.
  const std::string window = planOf(db, statements[1], {clock(23, 0).micros(), clock(0, 0).micros()});
  EXPECT_NE(window.find("COVERING INDEX review_decisions_window"), std::string::npos) << window;
  EXPECT_NE(window.find("PRIMARY KEY"), std::string::npos) << window;
  EXPECT_EQ(window.find("SCAN"), std::string::npos) << window;
}

TEST_F(ReviewStoreFile, VersionOneGainsTheOperationsTableAndKeepsItsRows) {
  std::filesystem::create_directories(file.parent_path());
  loadFixture(file, "review_store_v1.sql");
  std::map<std::string, std::vector<std::string>> before;
  {
    sqlite::Connection db = peek(file);
    for (const std::string& table : kTables) {
      if (table != "contribution_review_operations" && table != "schema_metadata") before[table] = rowsOf(db, table);
    }
  }
  auto store = open();
  EXPECT_EQ(store->readSchemaMetadata("schema_version"), "3");
  store->close();

  sqlite::Connection db = peek(file);
  EXPECT_EQ(db.userVersion(), 3);
  for (const auto& [table, rows] : before) EXPECT_EQ(rowsOf(db, table), rows) << table;
  EXPECT_TRUE(db.tableExists("contribution_review_operations"));
  EXPECT_TRUE(db.queryOne("SELECT 1 FROM sqlite_master WHERE name = 'contribution_review_operations_window'"));
  EXPECT_EQ(rowsOf(db, "contribution_review_operations").size(), 0u);
}

TEST_F(ReviewStoreFile, VersionTwoOperationsAreRenumberedByStartThenId) {
  std::filesystem::create_directories(file.parent_path());
  loadFixture(file, "review_store_v2.sql");
  auto store = open();
  std::vector<std::string> ids;
  for (const auto& operation : store->readContributionOperationsInWindow(clock(0, 0), clock(23, 0))) {
    ids.push_back(operation.operationId);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"accept-x", "merge-x", "accept-y"}));
  store->close();

  sqlite::Connection db = peek(file);
  EXPECT_EQ(db.userVersion(), 3);
  EXPECT_FALSE(db.tableExists("contribution_review_operations_v2"));
  std::vector<std::string> sequence;
  for (const auto& row : db.query("SELECT operation_sequence, operation_id FROM contribution_review_operations "
                                  "ORDER BY operation_sequence")) {
    sequence.push_back(std::to_string(row.getInt("operation_sequence")) + row.getText("operation_id"));
  }
  EXPECT_EQ(sequence, (std::vector<std::string>{"1accept-x", "2merge-x", "3accept-y"}));
  EXPECT_EQ(db.queryOne("SELECT tbl_name FROM sqlite_master WHERE name = 'contribution_review_operations_window'")
                ->getText("tbl_name"),
            "contribution_review_operations");
  EXPECT_EQ(rowsOf(db, "schema_metadata"), (std::vector<std::string>{"schema_version|3|"}));
}

TEST_F(ReviewStoreFile, NewerVersionIsRefusedAndLeftByteForByte) {
  std::filesystem::create_directories(file.parent_path());
  loadFixture(file, "review_store_v4.sql");
  std::string before = readText(file);
  EXPECT_EQ(errorOf([&] { open(); }), "Review database schema 4 is newer than supported version 3.");
  EXPECT_EQ(readText(file), before);
  EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
}

TEST_F(ReviewStoreFile, NewerRollbackJournalFileFromTheShellIsRefusedBeforeAnythingWritesIt) {
  std::filesystem::create_directories(file.parent_path());
  ProcessSpec shell{"sqlite3", file.string(),
                    "CREATE TABLE review_decisions (suggestion_id TEXT PRIMARY KEY, decision_json TEXT); "
                    "INSERT INTO review_decisions VALUES ('a', '{}'); PRAGMA user_version = 4;"};
  ASSERT_TRUE(runTask(runProcess(std::move(shell))).exit.succeeded());
  const std::filesystem::path copy = temp.file("before.sqlite");
  std::filesystem::copy_file(file, copy);

  EXPECT_EQ(errorOf([&] { open(); }), "Review database schema 4 is newer than supported version 3.");
  EXPECT_EQ(statements, (std::vector<std::string>{"PRAGMA user_version"}));
  const ProcessResult compared = runTask(runProcess(ProcessSpec{"cmp", copy.string(), file.string()}));
  EXPECT_TRUE(compared.exit.succeeded()) << compared.standardOutput;
  EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(file.string() + "-shm"));
}

TEST_F(ReviewStoreFile, SchemaOfAVersionZeroFileHoldingATableRollsBack) {
  std::filesystem::create_directories(file.parent_path());
  {
    sqlite::Connection db = sqlite::Connection::open(file);
    db.execute("CREATE TABLE review_decisions (x)");
  }
  EXPECT_THROW(open(), sqlite::SqliteError);
  sqlite::Connection db = peek(file);
  EXPECT_EQ(db.userVersion(), 0);
  EXPECT_FALSE(db.tableExists("schema_metadata"));
}

TEST_F(ReviewStoreFile, ProcessKilledInsideTheVersionTwoMigrationLeavesAVersionTwoFile) {
  std::filesystem::create_directories(file.parent_path());
  loadFixture(file, "review_store_v2.sql");
  // A child process opens the file and dies at the last step of the
  // migration, inside its transaction.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SqliteAutotrackingReviewStore store(file, [](std::string_view sql) {
      if (sql.starts_with("DROP TABLE contribution_review_operations_v2")) ::kill(::getpid(), SIGKILL);
    });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  {
    sqlite::Connection db = peek(file);
    EXPECT_EQ(db.userVersion(), 2);
    EXPECT_FALSE(db.tableExists("contribution_review_operations_v2"));
    EXPECT_EQ(db.columnsOf("contribution_review_operations").size(), 4u);
  }
  auto store = open();
  EXPECT_EQ(store->readContributionOperationsInWindow(clock(0, 0), clock(23, 0)).size(), 3u);
}

// --- The transaction boundary

TEST_F(ReviewStoreFile, WriteCommitsInAnImmediateTransactionAndFailureRollsBackUnchanged) {
  auto store = open();
  statements.clear();
  store->writeSchemaMetadata("k", "v");
  EXPECT_EQ(statements.front(), "BEGIN IMMEDIATE");
  EXPECT_EQ(statements.back(), "COMMIT");

  struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  EXPECT_THROW(store->writeTransaction([](AutotrackingReviewWriteTransaction& tx) {
    tx.writeSchemaMetadata("k", "changed");
    tx.putDecision("s-1", suggestion("session", clock(9, 0), clock(9, 30)));
    throw Refused("no");
  }),
               Refused);
  EXPECT_EQ(statements.back(), "ROLLBACK");
  EXPECT_EQ(store->readSchemaMetadata("k"), "v");
  EXPECT_TRUE(store->readDecisions({"s-1"}).empty());
}

TEST_F(ReviewStoreFile, SqlErrorsLeaveTheTransactionUnchanged) {
  auto store = open();
  try {
    store->writeTransaction([](AutotrackingReviewWriteTransaction& tx) {
      tx.writeSchemaMetadata("k", "v");
      tx.replaceRelationships("nobody", {{"nobody", "other", AutotrackingReviewRelationshipKind::absorbed}});
    });
    FAIL() << "a relationship without its decision was stored";
  } catch (const sqlite::SqliteError& error) {
    EXPECT_EQ(error.code(), SQLITE_CONSTRAINT_FOREIGNKEY);
  }
  EXPECT_EQ(store->readSchemaMetadata("k"), std::nullopt);
}

template <class F>
concept Writable = requires(SqliteAutotrackingReviewStore& store, F action) { store.writeTransaction(action); };

TEST_F(ReviewStoreFile, OnlySynchronousActionsCompileAndTheirTransactionEndsWithThem) {
  auto async = [](AutotrackingReviewWriteTransaction&) -> Task<int> { co_return 1; };
  auto sync = [](AutotrackingReviewWriteTransaction&) { return 1; };
  static_assert(!Writable<decltype(async)>);
  static_assert(Writable<decltype(sync)>);

  auto store = open();
  std::optional<AutotrackingReviewWriteTransaction> kept;
  int answer = store->writeTransaction([&](AutotrackingReviewWriteTransaction& tx) {
    kept = tx;
    return 42;
  });
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(errorOf([&] { kept->writeSchemaMetadata("late", "v"); }), "The review transaction has ended.");
  EXPECT_EQ(store->readSchemaMetadata("late"), std::nullopt);
}

TEST_F(ReviewStoreFile, ClosedStoreRefusesEveryCall) {
  auto store = open();
  store->close();
  store->close();
  const std::vector<std::function<void()>> calls = {
      [&] { store->readDecisions({}); },
      [&] { store->readDecisionsInWindow(clock(9, 0), clock(10, 0)); },
      [&] { store->readPreparedAcceptances(); },
      [&] { store->readSchemaMetadata("schema_version"); },
      [&] { store->writeSchemaMetadata("k", "v"); },
  };
  for (const auto& call : calls) EXPECT_EQ(errorOf(call), "The review store is closed.");
}

// --- Coherent mode

class CoherentReviewStore : public ReviewStoreFile {
 protected:
  // Runs body as code of the coherent operation.
  template <class F>
  void inside(F body) {
    Task<void> task = withContext(autotrackingReviewCoherentZoneKey(), marker, runBody(std::move(body)));
    runTask(std::move(task));
  }
  template <class F>
  static Task<void> runBody(F body) {
    body();
    co_return;
  }

  AutotrackingReviewCoherentMarker marker = std::make_shared<AutotrackingReviewCoherentOperation>();
};

TEST_F(CoherentReviewStore, WritesInsideBecomeNumberedSavepointsAndOutsideCallsAreRefused) {
  auto store = open();  // the schema creation used review_write_0
  store->writeSchemaMetadata("a", "1");
  store->writeSchemaMetadata("b", "1");
  sqlite::Connection& connection = store->coherentConnection();
  connection.execute("BEGIN IMMEDIATE");
  store->beginCoherentMode(marker);
  statements.clear();

  inside([&] { store->writeSchemaMetadata("c", "1"); });
  EXPECT_EQ(statements.front(), "SAVEPOINT review_write_3");
  EXPECT_EQ(statements.back(), "RELEASE review_write_3");

  inside([&] {
    EXPECT_THROW(store->writeTransaction([](AutotrackingReviewWriteTransaction& tx) {
      tx.writeSchemaMetadata("d", "1");
      throw std::logic_error("undo this step");
    }),
                 std::logic_error);
    EXPECT_EQ(store->readSchemaMetadata("d"), std::nullopt);
    EXPECT_EQ(store->readSchemaMetadata("c"), "1");
  });
  EXPECT_TRUE(connection.inTransaction());

  EXPECT_EQ(errorOf([&] { store->readSchemaMetadata("c"); }), "A coherent review operation is in progress.");
  AutotrackingReviewCoherentMarker another = std::make_shared<AutotrackingReviewCoherentOperation>();
  Task<void> other = withContext(autotrackingReviewCoherentZoneKey(), another,
                                 runBody([&] { store->writeSchemaMetadata("e", "1"); }));
  EXPECT_THROW(runTask(std::move(other)), tracking::StateError);

  connection.execute("COMMIT");
  store->endCoherentMode();
  EXPECT_EQ(store->readSchemaMetadata("c"), "1");
}

TEST_F(CoherentReviewStore, CloseDuringTheOperationWaitsForItsEnd) {
  auto store = open();
  sqlite::Connection& connection = store->coherentConnection();
  connection.execute("BEGIN IMMEDIATE");
  store->beginCoherentMode(marker);
  inside([&] { store->writeSchemaMetadata("c", "1"); });
  store->close();
  inside([&] { EXPECT_EQ(errorOf([&] { store->readSchemaMetadata("c"); }), "The review store is closed."); });
  EXPECT_EQ(errorOf([&] { store->readSchemaMetadata("c"); }), "The review store is closed.");

  sqlite::Connection writer = sqlite::Connection::open(file, {.busyTimeout = std::chrono::milliseconds(0)});
  EXPECT_THROW(writer.execute("BEGIN IMMEDIATE"), sqlite::SqliteError) << "the operation's lock was released";
  EXPECT_TRUE(connection.isOpen());
  connection.execute("COMMIT");
  store->endCoherentMode();
  EXPECT_FALSE(connection.isOpen());
  writer.execute("BEGIN IMMEDIATE");
  writer.execute("ROLLBACK");
}

// --- The review_store tool

ProcessResult runTool(const std::filesystem::path& file) {
  ProcessSpec spec{qv::testing::buildDirectory().string() + "/tools/review_store"};
  spec.argv.push_back(file.string());
  return runTask(runProcess(std::move(spec)));
}

TEST_F(ReviewStoreFile, ToolMigratesAndCountsRowsOrReportsTheRefusal) {
  std::filesystem::create_directories(file.parent_path());
  loadFixture(file, "review_store_v2.sql");
  ProcessResult migrated = runTool(file);
  EXPECT_EQ(migrated.exit.exitCode, 0) << migrated.standardError;
  EXPECT_EQ(migrated.standardOutput,
            "user_version 3\nschema_metadata 1\ncontribution_review_operations 3\nreview_decisions 2\n"
            "accepted_epoch_evidence 1\nreview_relationships 1\nactivity_curations 1\n");

  std::filesystem::path newer = temp.file("newer.sqlite");
  loadFixture(newer, "review_store_v4.sql");
  ProcessResult refused = runTool(newer);
  EXPECT_EQ(refused.exit.exitCode, 1);
  EXPECT_EQ(refused.standardOutput, "");
  EXPECT_EQ(refused.standardError, "Review database schema 4 is newer than supported version 3.\n");
}

TEST_F(ReviewStoreFile, ToolsPrintTheirUsageForHelpAndRefuseUnknownOptionsCreatingNothing) {
  struct Case {
    const char* tool;
    const char* argument;
    int exitCode;
    const char* usageStream;  // where "usage: <tool>" is printed
  };
  const Case cases[] = {
      {"review_store", "--help", 0, "out"},
      {"review_store", "-h", 0, "out"},
      {"review_store", "--bogus", 2, "err"},
      {"pattern_contribution", "--help", 0, "out"},
      {"pattern_contribution", "--bogus", 2, "err"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.argument);
    qv::test::TempDir cwd;
    ProcessSpec spec{qv::testing::buildDirectory().string() + "/tools/" + c.tool, c.argument};
    spec.workingDirectory = cwd.path();
    const ProcessResult result = runTask(runProcess(std::move(spec)));
    EXPECT_EQ(result.exit.exitCode, c.exitCode);
    const std::string& usage = std::string(c.usageStream) == "out" ? result.standardOutput : result.standardError;
    EXPECT_NE(usage.find(std::string("usage: ") + c.tool), std::string::npos) << usage;
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
  }
}

}  // namespace
}  // namespace qv::autotracking
