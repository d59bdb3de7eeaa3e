#include "crdt/query/query_database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/completer.h"
#include "crdt/query/deleted_rows_mode.h"
#include "crdt/query/query_test_support.h"
#include "crdt/query/watched_query.h"

namespace qv::query {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::firstColumn;
using Ids = std::vector<std::string>;
using Updates = std::vector<std::set<std::string>>;

Task<std::int64_t> insertEpoch(QueryDatabase& database, std::string id) {
  return database.insert("INSERT INTO epochs (id, title) VALUES (?, 'title')", sqlite::Args{std::move(id)});
}

Task<Ids> ids(QueryDatabase& database) { co_return firstColumn(co_await database.select("SELECT id FROM epochs")); }

class QueryDatabaseTest : public test::QueryTest {
 protected:
  QueryDatabaseTest() { subscription_ = database_->tableUpdates().listen([this](const auto& t) { updates_.push_back(t); }); }

  std::string storedHlc(const std::string& id) {
    sqlite::Rows rows = store().query("SELECT hlc FROM epochs WHERE id = ?1", {id});
    return rows.empty() ? "<none>" : std::get<std::string>(rows.front()[0]);
  }

  Updates updates_;
  Subscription subscription_;
};

// --- Statements

Task<std::vector<std::int64_t>> writeAndCount(QueryDatabase& database) {
  std::vector<std::int64_t> answers;
  answers.push_back(co_await insertEpoch(database, "a"));
  answers.push_back(co_await insertEpoch(database, "b"));
  answers.push_back(co_await database.update("UPDATE epochs SET title = 'x' WHERE id = 'none'"));
  answers.push_back(co_await database.update("UPDATE epochs SET title = 'x'"));
  answers.push_back(co_await database.remove("DELETE FROM epochs WHERE id = 'a'"));
  co_return answers;
}

TEST_F(QueryDatabaseTest, WritesAnswerRowIdsAndChangedRows) {
  EXPECT_THAT(run(writeAndCount(*database_)), ElementsAre(1, 2, 0, 2, 1));
  EXPECT_THAT(run(ids(*database_)), ElementsAre("b"));
  EXPECT_EQ(std::get<std::int64_t>(store().query("SELECT is_deleted FROM epochs WHERE id = 'a'").front()[0]), 1);
}

// Inside a transaction the answers come from the transaction's connection.
TEST_F(QueryDatabaseTest, WritesInATransactionAnswerRowIdsAndChangedRows) {
  auto body = [this]() -> Task<std::vector<std::int64_t>> { return writeAndCount(*database_); };
  EXPECT_THAT(run(database_->transaction(body)), ElementsAre(1, 2, 0, 2, 1));
  EXPECT_THAT(run(ids(*database_)), ElementsAre("b"));
}

TEST_F(QueryDatabaseTest, SelectWithReturningRunsAsStampedWrite) {
  run(insertEpoch(*database_, "a"));
  updates_.clear();
  sqlite::Rows rows = run(database_->select("UPDATE epochs SET title = 'new' WHERE id = 'a' RETURNING id, hlc"));

  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rows.front()["hlc"]), storedHlc("a"));
  EXPECT_EQ(store().canonicalTime().toString(), storedHlc("a"));
  EXPECT_THAT(updates_, ElementsAre(std::set<std::string>{"epochs"}));
}

TEST_F(QueryDatabaseTest, EveryCommittedWriteIsAnnouncedWithItsTable) {
  run(insertEpoch(*database_, "a"));
  run(database_->insert("INSERT INTO " + test::kWitness + " (id) VALUES ('w')"));
  run(database_->customStatement("UPDATE Users SET email = 'x'"));
  run(database_->select("SELECT id FROM epochs"));

  EXPECT_THAT(updates_, ElementsAre(std::set<std::string>{"epochs"}, std::set<std::string>{test::kWitness},
                                    std::set<std::string>{"users"}));
}

// --- Transactions

Task<void> insertTwoAndJoinNested(QueryDatabase& database) {
  co_await insertEpoch(database, "a");
  co_await database.transaction([&database] { return insertEpoch(database, "b"); });
}

TEST_F(QueryDatabaseTest, TransactionStampsItsStatementsWithOneClockValueAndJoinsNestedOnes) {
  run(database_->transaction([this] { return insertTwoAndJoinNested(*database_); }));

  EXPECT_THAT(run(ids(*database_)), ElementsAre("a", "b"));
  EXPECT_EQ(storedHlc("a"), storedHlc("b"));
  EXPECT_THAT(updates_, ElementsAre(std::set<std::string>{"epochs"}));
}

Task<int> insertThenFail(QueryDatabase& database) {
  co_await insertEpoch(database, "a");
  throw std::runtime_error("body failed");
}

TEST_F(QueryDatabaseTest, FailedTransactionRollsBackAndAnnouncesNothing) {
  const crdt::Hlc before = store().canonicalTime();
  EXPECT_THROW(run(database_->transaction([this] { return insertThenFail(*database_); })), std::runtime_error);

  EXPECT_THAT(run(ids(*database_)), IsEmpty());
  EXPECT_EQ(store().canonicalTime(), before);
  EXPECT_THAT(updates_, IsEmpty());
}

Task<int> transactionAnswer(QueryDatabase& database) {
  co_await insertEpoch(database, "a");
  co_return 42;
}

TEST_F(QueryDatabaseTest, TransactionAnswersTheBodysResult) {
  EXPECT_EQ(run(database_->transaction([this] { return transactionAnswer(*database_); })), 42);
}

// The first flow holds a transaction open across a wait and then fails; the
// second flow reads meanwhile. Reading inside the open SQLite transaction
// would have shown the row that is rolled back.
Task<void> insertWaitFail(QueryDatabase& database, Task<void> otherFlowQueued) {
  co_await insertEpoch(database, "uncommitted");
  co_await std::move(otherFlowQueued);
  throw std::runtime_error("rolled back");
}

Task<void> failingTransaction(QueryDatabase& database, Task<void> otherFlowQueued) {
  try {
    co_await database.transaction(
        [&database, &otherFlowQueued] { return insertWaitFail(database, std::move(otherFlowQueued)); });
  } catch (const std::runtime_error&) {
  }
}

Task<void> readWhileOtherFlowInTransaction(QueryDatabase& database, Completer<void> queued, Ids& seen) {
  queued.complete();
  seen = co_await ids(database);
}

Task<void> twoFlows(QueryDatabase& database, Ids& seen) {
  Completer<void> queued;
  std::vector<Task<void>> flows;
  flows.push_back(failingTransaction(database, queued.future()));
  flows.push_back(readWhileOtherFlowInTransaction(database, queued, seen));
  co_await whenAll(std::move(flows));
}

TEST_F(QueryDatabaseTest, OtherFlowsWaitUntilATransactionEnds) {
  Ids seen{"not read"};
  run(twoFlows(*database_, seen));
  EXPECT_THAT(seen, IsEmpty());
}

// Inserts, lets the race end, and waits for good: the race cancels it.
Task<void> insertAndHang(QueryDatabase& database, Completer<void> inserted, Task<void> never) {
  co_await insertEpoch(database, "abandoned");
  inserted.complete();
  co_await std::move(never);
}

Task<void> cancelInsideTransaction(QueryDatabase& database) {
  Completer<void> inserted;
  Completer<void> never;
  std::vector<Task<void>> race;
  race.push_back(database.transaction(
      [&database, &inserted, &never] { return insertAndHang(database, inserted, never.future()); }));
  race.push_back(inserted.future());
  co_await whenAny(std::move(race));
}

TEST_F(QueryDatabaseTest, CancelledTransactionRollsBackAndFreesTheDatabase) {
  run(cancelInsideTransaction(*database_));

  EXPECT_THAT(run(ids(*database_)), IsEmpty());
  run(database_->transaction([this] { return insertEpoch(*database_, "next"); }));
  EXPECT_THAT(run(ids(*database_)), ElementsAre("next"));
  EXPECT_THAT(updates_, ElementsAre(std::set<std::string>{"epochs"}));
}

// --- Batches

Task<void> batchTwoInserts(QueryDatabase& database) {
  BatchedStatements batch;
  batch.add("INSERT INTO epochs (id, title) VALUES (?, 'x')", {std::string("a")});
  batch.add("INSERT INTO epochs (id, title) VALUES (?, 'x')", {std::string("b")});
  batch.add("CREATE TABLE notes (id TEXT PRIMARY KEY, hlc TEXT)");
  co_await database.batch(std::move(batch));
}

TEST_F(QueryDatabaseTest, BatchRunsWithOneClockValueAndPreparesCreateTable) {
  run(batchTwoInserts(*database_));

  EXPECT_EQ(storedHlc("a"), storedHlc("b"));
  std::vector<std::string> columns;
  for (const auto& column : store().query("SELECT name FROM pragma_table_info('notes')")) {
    columns.push_back(std::get<std::string>(column[0]));
  }
  EXPECT_THAT(columns, ElementsAre("id", "is_deleted", "hlc", "node_id", "modified"));
  EXPECT_THAT(updates_, ElementsAre(std::set<std::string>{"epochs"}));
}

Task<void> batchWithFailure(QueryDatabase& database) {
  BatchedStatements batch;
  batch.add("INSERT INTO epochs (id, title) VALUES ('a', 'x')");
  batch.add("INSERT INTO epochs (id, title) VALUES ('a', 'duplicate')");
  co_await database.batch(std::move(batch));
}

TEST_F(QueryDatabaseTest, FailedBatchKeepsNothing) {
  EXPECT_THROW(run(batchWithFailure(*database_)), sqlite::SqliteError);
  EXPECT_THAT(run(ids(*database_)), IsEmpty());
  EXPECT_THAT(updates_, IsEmpty());
}

// --- Watched queries

// Runs the action and waits for the query's next result after it.
Task<void> actThenWaitForValue(WatchedQuery<Ids>& watched, Task<void> action) {
  Completer<void> arrived;
  bool replayed = false;
  Subscription subscription = watched.listen([&](const Ids&) {
    if (replayed && !arrived.isCompleted()) arrived.complete();
  });
  replayed = true;
  Task<void> next = arrived.future();
  co_await std::move(action);
  co_await std::move(next);
}

Task<void> insertOne(QueryDatabase& database, std::string id) { co_await insertEpoch(database, std::move(id)); }

Task<void> insertThenWaitForValue(QueryDatabase& database, WatchedQuery<Ids>& watched, std::string id) {
  co_await actThenWaitForValue(watched, insertOne(database, std::move(id)));
}

Task<void> rollbackThenCommit(QueryDatabase& database, WatchedQuery<Ids>& watched) {
  try {
    co_await database.transaction([&database] { return insertThenFail(database); });
  } catch (const std::runtime_error&) {
  }
  co_await insertThenWaitForValue(database, watched, "c");
}

Task<void> waitForFirstValue(WatchedQuery<Ids>& watched) {
  if (!watched.values().hasValue()) co_await watched.values().next();
}

TEST_F(QueryDatabaseTest, WatchedQueryRunsAgainAfterCommitsButNotAfterRollback) {
  WatchedQuery<Ids> watched(*database_, "SELECT id FROM epochs", {}, firstColumn);
  std::vector<Ids> seen;
  Subscription subscription = watched.listen([&](const Ids& value) { seen.push_back(value); });
  run(waitForFirstValue(watched));

  run(insertThenWaitForValue(*database_, watched, "b"));
  run(rollbackThenCommit(*database_, watched));

  EXPECT_THAT(seen, ElementsAre(Ids{}, Ids{"b"}, Ids{"b", "c"}));
}

Task<void> writeOtherTableThenEpoch(QueryDatabase& database, WatchedQuery<Ids>& watched) {
  co_await database.insert("INSERT INTO users (id, email) VALUES ('u', 'e')");
  co_await insertThenWaitForValue(database, watched, "a");
}

TEST_F(QueryDatabaseTest, WatchedQueryIgnoresTablesItDoesNotRead) {
  WatchedQuery<Ids> watched(*database_, "SELECT id FROM epochs", {}, firstColumn);
  run(waitForFirstValue(watched));
  int runs = 0;
  Subscription subscription = watched.listen([&](const Ids&) { ++runs; });
  run(writeOtherTableThenEpoch(*database_, watched));
  EXPECT_EQ(runs, 2);  // the replay and the epochs write
}

Task<void> deleteA(QueryDatabase& database) { co_await database.remove("DELETE FROM epochs WHERE id = 'a'"); }

Task<void> deleteInsideMode(QueryDatabase& database, WatchedQuery<Ids>& watched) {
  co_await actThenWaitForValue(watched, deleteA(database));
}

TEST_F(QueryDatabaseTest, WatchedQueryWokenByADeletedRowsFlowStillHidesDeletedRows) {
  run(insertEpoch(*database_, "a"));
  run(insertEpoch(*database_, "b"));
  WatchedQuery<Ids> watched(*database_, "SELECT id FROM epochs", {}, firstColumn);
  run(waitForFirstValue(watched));

  run(queryDeleted(deleteInsideMode(*database_, watched)));
  EXPECT_THAT(watched.values().value(), ElementsAre("b"));
}

// --- Merges

crdt::Changeset peerChangeset(const std::string& id, Instant time, std::int64_t isDeleted = 0) {
  const crdt::Hlc hlc(time, 0, test::kPeer);
  crdt::ChangesetRow row = {{"id", std::string(id)},  {"title", std::string("from peer")},
                            {"user_id", std::monostate{}}, {"is_deleted", isDeleted},
                            {"hlc", hlc},               {"node_id", test::kPeer},
                            {"modified", hlc}};
  return {{"epochs", {row}}};
}

Task<void> mergeThenInsert(CrdtQueryExecutor& executor, QueryDatabase& database, crdt::Changeset changeset,
                           const Updates& updates, std::size_t& announcedInside) {
  co_await executor.merge(std::move(changeset));
  co_await insertEpoch(database, "local");
  announcedInside = updates.size();
}

TEST_F(QueryDatabaseTest, MergeInsideATransactionJoinsItAndIsAnnouncedAfterTheCommit) {
  std::size_t announcedInside = 99;
  auto changeset = peerChangeset("p", test::kT + std::chrono::seconds(10));
  run(database_->transaction([&] { return mergeThenInsert(*executor_, *database_, changeset, updates_, announcedInside); }));

  EXPECT_EQ(announcedInside, 0u);
  EXPECT_THAT(run(ids(*database_)), ElementsAre("local", "p"));
  EXPECT_GT(crdt::Hlc::parse(storedHlc("local")), crdt::Hlc::parse(storedHlc("p")));
  EXPECT_THAT(updates_, ElementsAre(std::set<std::string>{"epochs"}, std::set<std::string>{"epochs"}));
}

Task<int> mergeThenFail(CrdtQueryExecutor& executor, crdt::Changeset changeset) {
  co_await executor.merge(std::move(changeset));
  throw std::runtime_error("after merge");
}

TEST_F(QueryDatabaseTest, MergeInsideAFailedTransactionIsRolledBack) {
  auto changeset = peerChangeset("p", test::kT);
  EXPECT_THROW(run(database_->transaction([&] { return mergeThenFail(*executor_, changeset); })), std::runtime_error);
  EXPECT_THAT(run(ids(*database_)), IsEmpty());
  EXPECT_THAT(updates_, IsEmpty());
}

TEST_F(QueryDatabaseTest, MergeOutsideTransactionsAnnouncesEachTableOnce) {
  crdt::Changeset changeset = peerChangeset("p", test::kT);
  changeset.front().second.push_back(peerChangeset("q", test::kT).front().second.front());
  run(database_->ensureOpen());
  run(executor_->merge(changeset));

  EXPECT_THAT(run(ids(*database_)), ElementsAre("p", "q"));
  EXPECT_THAT(updates_, ElementsAre(std::set<std::string>{"epochs"}));
}

TEST_F(QueryDatabaseTest, ChangesetAndLastModifiedReadThroughTheLayer) {
  run(insertEpoch(*database_, "a"));
  run(database_->remove("DELETE FROM epochs WHERE id = 'a'"));

  const crdt::Changeset changeset = run(executor_->getChangeset());
  const crdt::Hlc newest = run(executor_->getLastModified());
  std::size_t epochRows = 0;
  for (const auto& [table, rows] : changeset) {
    EXPECT_NE(table, test::kWitness);
    if (table == "epochs") epochRows = rows.size();
  }
  EXPECT_EQ(epochRows, 1u);
  EXPECT_EQ(newest.toString(), storedHlc("a"));
}

// --- Closing

TEST_F(QueryDatabaseTest, ClosedDatabaseRefusesEveryUse) {
  run(insertEpoch(*database_, "a"));
  run(database_->close());
  EXPECT_EQ(executor_->sqliteDb(), nullptr);
  EXPECT_THROW(run(ids(*database_)), std::logic_error);
}

// --- Opening: user_version, create, upgrade and the before-open hook

struct OpenLog {
  std::vector<std::string> steps;
};

// A read inside the hook: it must hide deleted rows whatever the flow that
// caused the open was doing.
Task<void> countLiveEpochs(QueryDatabase& database, OpenLog& log) {
  sqlite::Rows rows = co_await database.select("SELECT count(*) FROM epochs");
  log.steps.push_back("live " + std::to_string(std::get<std::int64_t>(rows.front()[0])));
}

MigrationStrategy loggingStrategy(OpenLog& log) {
  MigrationStrategy strategy;
  strategy.onCreate = [&log](QueryDatabase& database) -> Task<void> {
    log.steps.push_back("create");
    return test::createTestTables(database);
  };
  strategy.onUpgrade = [&log](QueryDatabase& database, int from, int to) -> Task<void> {
    log.steps.push_back("upgrade " + std::to_string(from) + "->" + std::to_string(to));
    return database.customStatement("ALTER TABLE epochs ADD COLUMN note TEXT");
  };
  strategy.beforeOpen = [&log](QueryDatabase& database, const OpeningDetails& details) -> Task<void> {
    log.steps.push_back("before open " + (details.versionBefore ? std::to_string(*details.versionBefore) : "none") +
                        "->" + std::to_string(details.versionNow));
    return countLiveEpochs(database, log);
  };
  return strategy;
}

class SchemaVersionTest : public test::QueryTest {
 protected:
  std::unique_ptr<QueryDatabase> openAt(int version, OpenLog& log, bool withUpgrade = true) {
    MigrationStrategy strategy = loggingStrategy(log);
    if (!withUpgrade) strategy.onUpgrade = nullptr;
    auto executor = std::make_shared<CrdtQueryExecutor>(std::nullopt, dir_.file("versions.db"), clock_);
    auto database = std::make_unique<QueryDatabase>(executor, version, std::move(strategy));
    run(database->ensureOpen());
    return database;
  }
};

Task<void> insertDeletedEpoch(QueryDatabase& database) {
  co_await database.insert("INSERT INTO epochs (id, title) VALUES ('gone', 'x')");
  co_await database.remove("DELETE FROM epochs WHERE id = 'gone'");
}

TEST_F(SchemaVersionTest, NewDatabaseIsCreatedAndStoresItsVersion) {
  OpenLog log;
  auto database = openAt(3, log);
  EXPECT_THAT(log.steps, ElementsAre("create", "before open none->3", "live 0"));
  EXPECT_EQ(run(database->readSchemaVersion()), 3);
}

TEST_F(SchemaVersionTest, ReopenAtTheSameVersionRunsOnlyTheHook) {
  {
    OpenLog first;
    auto database = openAt(3, first);
    run(insertDeletedEpoch(*database));
    run(database->close());
  }
  OpenLog log;
  auto database = openAt(3, log);
  EXPECT_THAT(log.steps, ElementsAre("before open 3->3", "live 0"));
}

TEST_F(SchemaVersionTest, OlderVersionIsUpgradedBeforeTheHookAndThenStored) {
  {
    OpenLog first;
    run(openAt(2, first)->close());
  }
  OpenLog log;
  auto database = openAt(3, log);
  EXPECT_THAT(log.steps, ElementsAre("upgrade 2->3", "before open 2->3", "live 0"));
  EXPECT_EQ(run(database->readSchemaVersion()), 3);
}

TEST_F(SchemaVersionTest, VersionWithoutAnUpgradePathFailsTheOpenEachTime) {
  {
    OpenLog first;
    run(openAt(7, first)->close());
  }
  OpenLog log;
  EXPECT_THROW(openAt(6, log, false), SchemaVersionError);
  auto executor = std::make_shared<CrdtQueryExecutor>(std::nullopt, dir_.file("versions.db"), clock_);
  QueryDatabase database(executor, 6, {});
  EXPECT_THROW(run(database.select("SELECT 1")), SchemaVersionError);
  EXPECT_THROW(run(database.select("SELECT 1")), SchemaVersionError);
  EXPECT_EQ(std::get<std::int64_t>(executor->sqliteDb()->query("PRAGMA user_version").front()[0]), 7);
}

TEST_F(SchemaVersionTest, OpenCausedByADeletedRowsFlowHidesDeletedRows) {
  {
    OpenLog first;
    auto database = openAt(3, first);
    run(insertDeletedEpoch(*database));
    run(database->close());
  }
  OpenLog log;
  auto executor = std::make_shared<CrdtQueryExecutor>(std::nullopt, dir_.file("versions.db"), clock_);
  QueryDatabase database(executor, 3, loggingStrategy(log));
  sqlite::Rows rows = run(queryDeleted(database.select("SELECT id FROM epochs")));

  EXPECT_THAT(log.steps, ElementsAre("before open 3->3", "live 0"));
  EXPECT_EQ(rows.size(), 1u);
}

}  // namespace
}  // namespace qv::query
