#include "quillvane_schema/database/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/process/run_process.h"
#include "crdt/query/sqlite_query_executor.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/dao/users_dao.h"
#include "quillvane_schema/database/database_test_support.h"
#include "quillvane_schema/testing/migration_fixtures.h"

namespace qv::schema::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::vector<std::string> kHidden = {"is_deleted", "hlc", "node_id", "modified"};

std::vector<std::string> columnsOf(const sqlite::Rows& tableInfo) {
  std::vector<std::string> names;
  for (const sqlite::Row& row : tableInfo) names.push_back(row.getText("name"));
  return names;
}

crdt::ChangesetRow epochRow(const std::string& id, const std::string& visibility, const crdt::Hlc& hlc,
                            std::int64_t isDeleted = 0) {
  return {{"id", id},
          {"start", std::int64_t{1709600000}},
          {"end", std::monostate()},
          {"title", std::string("ABC-1@ review")},
          {"body", std::string()},
          {"category", std::string()},
          {"project_key", std::string("ABC-1")},
          {"project_key_canonical", std::string("abc-1")},
          {"user_id", std::string("u1")},
          {"is_encrypted", std::int64_t{0}},
          {"encrypted_payload", std::monostate()},
          {"dek_id", std::monostate()},
          {"payload_hash", std::monostate()},
          {"visibility", visibility},
          {"workspace_id", std::monostate()},
          {"is_billable", std::monostate()},
          {"is_deleted", isDeleted},
          {"hlc", hlc},
          {"node_id", hlc.nodeId()},
          {"modified", hlc.toString()}};
}

class DatabaseTest : public EntryDatabaseTest {
 protected:
  void TearDown() override { closeDatabase(database_); }

  void openFresh() {
    database_ = openDatabase();
    run(database_->ensureOpen());
  }
  void insertEpoch(const std::string& id, const std::string& visibility) {
    sqlite::Args args{sql::Value(id), sql::Value(visibility)};
    run(database_->connection().insert(
        "INSERT INTO epochs (id, start, title, user_id, visibility) VALUES (?, 1709600000, 'x', 'u1', ?)",
        std::move(args)));
  }
  std::string visibilityOf(const std::string& id) {
    return rawQuery("SELECT visibility FROM epochs WHERE id = ?", {sql::Value(id)}).at(0).getText("visibility");
  }
  crdt::Hlc hlcOf(const std::string& id) {
    return crdt::Hlc::parse(rawQuery("SELECT hlc FROM epochs WHERE id = ?", {sql::Value(id)}).at(0).getText("hlc"));
  }

  std::unique_ptr<Database> database_;
};

TEST_F(DatabaseTest, NewFileHasEveryEntityInOrderAtVersionSix) {
  database_ = openDatabase();
  run(database_->connection().select("SELECT COUNT(*) FROM epochs"));

  std::vector<std::string> entities;
  for (const sqlite::Row& row : rawQuery("SELECT name FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid")) {
    entities.push_back(row.getText("name"));
  }
  EXPECT_THAT(entities, ElementsAre("content_keys", "epochs", "users", "categories", "epoch_worklog_syncs",
                                    "user_personal_informations", "idx_users_canonical_id", "idx_epochs_running",
                                    "idx_epochs_recent", "idx_epochs_dek_start", "idx_epoch_worklog_syncs_epoch_id",
                                    "idx_content_keys_modified", "idx_epochs_modified", "idx_users_modified",
                                    "idx_categories_modified", "idx_epoch_worklog_syncs_modified",
                                    "idx_user_personal_informations_modified"));
  EXPECT_EQ(rawInt("PRAGMA user_version"), 6);
  EXPECT_EQ(rawInt("PRAGMA application_id"), 0);
  for (const std::string table : {"content_keys", "epochs", "users", "categories", "epoch_worklog_syncs",
                                   "user_personal_informations"}) {
    std::vector<std::string> columns = columnsOf(rawQuery("PRAGMA table_info(" + table + ")"));
    ASSERT_GE(columns.size(), 4u) << table;
    EXPECT_EQ(std::vector<std::string>(columns.end() - 4, columns.end()), kHidden) << table;
  }
}

TEST_F(DatabaseTest, SqliteShellSeesTheSchemaOfANewFile) {
  openFresh();
  closeDatabase(database_);
  ProcessSpec spec{"sqlite3", file_.string(), ".schema"};
  const ProcessResult result = runTask(runProcess(std::move(spec)));
  ASSERT_TRUE(result.exit.succeeded());
  EXPECT_THAT(result.standardOutput, HasSubstr("CREATE TABLE IF NOT EXISTS \"epochs\""));
  EXPECT_THAT(result.standardOutput, HasSubstr("REFERENCES users (id)"));
  EXPECT_THAT(result.standardOutput, HasSubstr("CREATE INDEX idx_users_canonical_id ON users (canonical_id)"));
  EXPECT_THAT(result.standardOutput, HasSubstr("modified TEXT NOT NULL, PRIMARY KEY"));
}

TEST_F(DatabaseTest, ReopeningACleanFileWritesNothing) {
  openFresh();
  insertEpoch("e1", "team");
  closeDatabase(database_);
  const std::string before = fileBytes();

  openFresh();
  EXPECT_EQ(run(database_->connection().select("SELECT id FROM epochs")).size(), 1u);
  closeDatabase(database_);
  EXPECT_EQ(fileBytes(), before);
}

TEST_F(DatabaseTest, ReopenRepairsAnEmptyVisibilityAndRestampsTheRow) {
  openFresh();
  insertEpoch("e1", "team");
  closeDatabase(database_);
  // What an older writer may have left behind, past every layer.
  rawQuery("UPDATE epochs SET visibility = '' WHERE id = 'e1'");
  const crdt::Hlc before = hlcOf("e1");

  clock_.advance(std::chrono::seconds(5));
  openFresh();
  EXPECT_EQ(visibilityOf("e1"), "private");
  EXPECT_GT(hlcOf("e1"), before);
}

TEST_F(DatabaseTest, MergeStoresPrivateForAnEmptyVisibilityWithANewerStamp) {
  openFresh();
  const crdt::Hlc received(kNow - std::chrono::seconds(10), 3, kPeerNode);
  crdt::Changeset changeset{{"epochs", {epochRow("remote", "", received)}}};
  run(database_->merge(std::move(changeset)));

  EXPECT_EQ(visibilityOf("remote"), "private");
  EXPECT_GT(hlcOf("remote"), received);
  EXPECT_EQ(hlcOf("remote").nodeId(), database_->nodeId());
}

TEST_F(DatabaseTest, SoftDeletedRowAloneDoesNotTriggerTheRepairButIsRepairedWithOthers) {
  openFresh();
  const crdt::Hlc old(kNow - std::chrono::seconds(10), 0, kPeerNode);
  crdt::Changeset deletedOnly{{"epochs", {epochRow("gone", "", old, 1)}}};
  run(database_->merge(std::move(deletedOnly)));
  EXPECT_EQ(visibilityOf("gone"), "");
  const crdt::Hlc afterFirstMerge = hlcOf("gone");

  const crdt::Hlc later(kNow - std::chrono::seconds(9), 0, kPeerNode);
  crdt::Changeset live{{"epochs", {epochRow("live", "", later)}}};
  run(database_->merge(std::move(live)));
  EXPECT_EQ(visibilityOf("live"), "private");
  EXPECT_EQ(visibilityOf("gone"), "private");
  EXPECT_GT(hlcOf("gone"), afterFirstMerge);
  EXPECT_EQ(rawInt("SELECT is_deleted FROM epochs WHERE id = 'gone'"), 1);
}

TEST_F(DatabaseTest, LastModifiedOfAnEmptyDatabaseIsTheZeroClockOfItsNode) {
  openFresh();
  EXPECT_EQ(run(database_->getLastModified()), crdt::Hlc::zero(database_->nodeId()));
  const crdt::Hlc ofPeer = run(database_->getLastModified(kPeerNode));
  EXPECT_EQ(ofPeer, crdt::Hlc::zero(database_->nodeId()));
  EXPECT_EQ(ofPeer.nodeId(), database_->nodeId());
}

TEST_F(DatabaseTest, ChangesetCarriesOnlyTheGivenTablesAndNodes) {
  openFresh();
  insertEpoch("e1", "team");
  crdt::ChangesetFilter filter;
  filter.onlyTables = std::vector<std::string>{"epochs"};
  const crdt::Changeset mine = run(database_->getChangeset(filter));
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].first, "epochs");
  EXPECT_EQ(mine[0].second.size(), 1u);
  filter.onlyNodeId = kPeerNode;
  EXPECT_EQ(crdt::recordCount(run(database_->getChangeset(filter))), 0u);
}

TEST_F(DatabaseTest, CrdtHelpersBeforeTheOpenFail) {
  database_ = openDatabase();
  EXPECT_THROW(database_->nodeId(), std::logic_error);
  EXPECT_THROW(run(database_->getLastModified()), std::logic_error);
  EXPECT_THROW(run(database_->merge({})), std::logic_error);
}

TEST_F(DatabaseTest, WithDeletedRecordsAsFirstUseMigratesBeforeTheAction) {
  migrations::createSchemaFile(file_, 5, clock_);
  {
    auto store = migrations::openFixtureStore(file_, clock_);
    store->execute("INSERT INTO epochs (id, start, title, user_id) VALUES ('d', 1709600000, 't', 'u')");
    store->execute("DELETE FROM epochs WHERE id = 'd'");
  }
  database_ = openDatabase();
  query::QueryDatabase& connection = database_->connection();
  auto action = [&connection]() -> Task<sqlite::Rows> { return connection.select("SELECT id FROM epochs"); };
  const sqlite::Rows rows = run(database_->withDeletedRecords(action));
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(rawInt("PRAGMA user_version"), 6);
  EXPECT_EQ(rawInt("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_users_canonical_id'"), 1);
  EXPECT_TRUE(run(connection.select("SELECT id FROM epochs")).empty());
}

// A lookup of a missing row under withDeletedRecords fails with
// NoElementError; the flow goes on with the next coroutine. The action's
// captures are built before the co_await: written inside one, GCC 12 frees
// them twice, and the heap breaks in whatever the flow allocates next.
Task<std::vector<std::string>> lookUpMissingThenListDeleted(schema::Database& database, std::string missing) {
  bool refused = false;
  try {
    auto lookUp = [&database, id = std::move(missing)]() { return database.epochsDao().getEpoch(id); };
    const Epoch found = co_await database.withDeletedRecords(std::move(lookUp));
    (void)found;
  } catch (const schema::NoElementError&) {
    refused = true;
  }
  std::vector<std::string> ids;
  if (!refused) co_return ids;
  query::QueryDatabase& connection = database.connection();
  auto list = [&connection]() -> Task<sqlite::Rows> { return connection.select("SELECT id FROM epochs"); };
  const sqlite::Rows rows = co_await database.withDeletedRecords(std::move(list));
  for (const sqlite::Row& row : rows) ids.push_back(row.getText("id"));
  co_return ids;
}

TEST_F(DatabaseTest, AMissingRowUnderDeletedRecordsFailsAndTheFlowGoesOn) {
  openFresh();
  insertEpoch("gone", "private");
  run(database_->connection().remove("DELETE FROM epochs WHERE id = 'gone'"));
  const std::string missing = "5f0c9e2a-6d1b-4e8f-9a3c-7b2d4e6f8a10-not-stored";
  EXPECT_EQ(run(lookUpMissingThenListDeleted(*database_, missing)), std::vector<std::string>{"gone"});
}

TEST_F(DatabaseTest, WitnessTableStaysUntracked) {
  openFresh();
  query::QueryDatabase& connection = database_->connection();
  run(connection.customStatement(
      "CREATE TABLE IF NOT EXISTS autotracking_operation_witness (token TEXT PRIMARY KEY, digest TEXT NOT NULL, "
      "epoch_ids TEXT NOT NULL, is_deleted INTEGER NOT NULL DEFAULT 0)"));
  run(connection.insert("INSERT INTO autotracking_operation_witness (token, digest, epoch_ids) VALUES ('t', 'd', '[]')"));
  EXPECT_THAT(columnsOf(rawQuery("PRAGMA table_info(autotracking_operation_witness)")),
              ElementsAre("token", "digest", "epoch_ids", "is_deleted"));
  for (const auto& [table, rows] : run(database_->getChangeset())) EXPECT_NE(table, "autotracking_operation_witness");
  run(connection.remove("DELETE FROM autotracking_operation_witness WHERE token = 't'"));
  EXPECT_EQ(rawInt("SELECT COUNT(*) FROM autotracking_operation_witness"), 0);
}

TEST_F(DatabaseTest, DataAccessObjectsAreMadeOnceAndWriteThroughThisDatabase) {
  database_ = openDatabase();
  EXPECT_EQ(&database_->epochsDao(), &database_->epochsDao());
  EXPECT_EQ(&database_->usersDao(), &database_->usersDao());
  EpochEntity entity;
  entity.start = kNow;
  entity.title = "ABC-1@ review";
  entity.userId = "u1";
  const EpochEntity stored = run(database_->epochsDao().addEpoch(entity));
  ASSERT_TRUE(stored.id);
  EXPECT_EQ(rawQuery("SELECT node_id FROM epochs WHERE id = ?", {sql::Value(*stored.id)}).at(0).getText("node_id"),
            database_->nodeId());
}

TEST_F(DatabaseTest, DataAccessObjectsReportSkippedRowsToTheDatabasesSink) {
  database_ = openDatabase();
  std::vector<std::string> warnings;
  database_->setDaoWarningSink([&warnings](const std::string& line) { warnings.push_back(line); });
  EpochEntity entity;
  entity.start = kNow;
  entity.title = "Unreadable later";
  entity.userId = "u1";
  const EpochEntity stored = run(database_->epochsDao().addEpoch(entity));
  run(database_->close());
  database_.reset();
  rawQuery("UPDATE epochs SET start = 'yesterday' WHERE id = ?", {sql::Value(*stored.id)});

  database_ = openDatabase();
  database_->setDaoWarningSink([&warnings](const std::string& line) { warnings.push_back(line); });
  EXPECT_TRUE(run(database_->epochsDao().getEpochs()).empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("epochs"), std::string::npos);
  EXPECT_NE(warnings[0].find(*stored.id), std::string::npos);
}

// --- Failed opens

class PlainExecutorFactory final : public QuillvaneDatabaseExecutorFactory {
 public:
  explicit PlainExecutorFactory(std::filesystem::path path) : path_(std::move(path)) {}
  Task<std::shared_ptr<query::QueryExecutor>> create() override {
    ++creates;
    co_return std::make_shared<query::SqliteQueryExecutor>(path_);
  }
  int creates = 0;

 private:
  std::filesystem::path path_;
};

TEST_F(DatabaseTest, PlainExecutorFailsTheFirstAndEveryLaterStatementWithoutRetrying) {
  auto factory = std::make_shared<PlainExecutorFactory>(file_);
  database_ = Database::withConfig(std::make_shared<SqliteQuillvaneDatabaseConfig>(file_, factory));
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      run(database_->connection().select("SELECT 1"));
      FAIL() << "the statement ran";
    } catch (const StateError& error) {
      EXPECT_STREQ(error.what(), "CRDT support was requested, but the executor did not provide it.");
    }
  }
  EXPECT_EQ(factory->creates, 1);
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(DatabaseTest, NewerFileIsRefusedUnchangedAndStaysRefused) {
  openFresh();
  insertEpoch("e1", "team");
  closeDatabase(database_);
  // A newer version's file, with a row the privacy repair would change.
  rawQuery("UPDATE epochs SET visibility = ''");
  rawQuery("PRAGMA user_version = 7");
  const std::string before = fileBytes();
  database_ = openDatabase();
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      run(database_->connection().select("SELECT id FROM epochs"));
      FAIL() << "the newer file opened";
    } catch (const SchemaDowngradeError& error) {
      EXPECT_EQ(error.storedVersion(), 7);
      EXPECT_THAT(error.what(), HasSubstr("schema version 7"));
    }
  }
  closeDatabase(database_);
  EXPECT_EQ(fileBytes(), before);
}

TEST_F(DatabaseTest, ClosedDatabaseRefusesStatements) {
  openFresh();
  run(database_->close());
  EXPECT_THROW(run(database_->connection().select("SELECT 1")), std::logic_error);
}

// --- In memory

TEST_F(EntryDatabaseTest, DatabasesOfOneInMemoryConfigAreIndependentAndStartEmpty) {
  auto config = std::make_shared<InMemoryQuillvaneDatabaseConfig>(clock_);
  auto first = Database::withConfig(config);
  auto second = Database::withConfig(config);
  sqlite::Args args{sql::Value(std::string("a@b.c"))};
  run(first->connection().insert("INSERT INTO users (id, email) VALUES ('u', ?)", std::move(args)));
  EXPECT_EQ(run(first->connection().select("SELECT id FROM users")).size(), 1u);
  EXPECT_TRUE(run(second->connection().select("SELECT id FROM users")).empty());
  EXPECT_NE(first->nodeId(), second->nodeId());
  run(first->close());
  run(second->close());
}

// --- The privacy backfill's statements

class RecordingDelegate final : public query::QueryDelegate {
 public:
  RecordingDelegate(query::QueryDelegate& inner, std::vector<std::string>& updates) : inner_(inner), updates_(updates) {}
  sqlite::Rows runSelect(std::string_view sql, const sqlite::Args& args) override { return inner_.runSelect(sql, args); }
  std::int64_t runInsert(std::string_view sql, const sqlite::Args& args) override { return inner_.runInsert(sql, args); }
  std::int64_t runUpdate(std::string_view sql, const sqlite::Args& args) override {
    const std::int64_t changed = inner_.runUpdate(sql, args);
    updates_.push_back(std::string(sql) + " -> " + std::to_string(changed));
    return changed;
  }
  void runCustom(std::string_view sql, const sqlite::Args& args) override { inner_.runCustom(sql, args); }
  void runBatched(const query::BatchedStatements& batch) override { inner_.runBatched(batch); }

 private:
  query::QueryDelegate& inner_;
  std::vector<std::string>& updates_;
};

class RecordingExecutor final : public query::QueryExecutor {
 public:
  explicit RecordingExecutor(std::shared_ptr<query::QueryExecutor> inner) : inner_(std::move(inner)) {}
  Task<void> ensureOpen(query::DatabaseUser& user) override { return inner_->ensureOpen(user); }
  bool isOpen() const override { return inner_->isOpen(); }
  query::QueryDelegate& delegate() override {
    outside_ = std::make_unique<RecordingDelegate>(inner_->delegate(), updates);
    return *outside_;
  }
  Task<void> runTransaction(std::function<Task<void>(query::QueryDelegate&)> body) override {
    std::vector<std::string>* updates_ptr = &updates;
    std::function<Task<void>(query::QueryDelegate&)> recorded = [body, updates_ptr](query::QueryDelegate& inner) {
      return runRecorded(body, inner, *updates_ptr);
    };
    return inner_->runTransaction(std::move(recorded));
  }
  Task<void> close() override { return inner_->close(); }

  std::vector<std::string> updates;

 private:
  static Task<void> runRecorded(std::function<Task<void>(query::QueryDelegate&)> body, query::QueryDelegate& inner,
                                std::vector<std::string>& updates) {
    RecordingDelegate recording(inner, updates);
    co_await body(recording);
  }

  std::shared_ptr<query::QueryExecutor> inner_;
  std::unique_ptr<RecordingDelegate> outside_;
};

TEST_F(EntryDatabaseTest, BackfillIssuesItsFourUpdatesInOrderInOneTransaction) {
  auto recording = std::make_shared<RecordingExecutor>(query::CrdtQueryExecutor::inMemory(clock_));
  query::MigrationStrategy schema;
  schema.onCreate = [](query::QueryDatabase& database) -> Task<void> {
    return database.batch([] {
      query::BatchedStatements statements;
      statements.add(Epochs().createTableStatement());
      statements.add(EpochWorklogSyncs().createTableStatement());
      return statements;
    }());
  };
  query::QueryDatabase database(recording, 6, schema);
  run(database.insert(
      "INSERT INTO epochs (id, start, title, user_id, visibility) VALUES ('e', 1709600000, 't', 'u', '')"));
  ASSERT_TRUE(run(needsEpochPrivacyBackfill(database)));
  recording->updates.clear();

  run(backfillEpochPrivacyDefaults(database));
  EXPECT_THAT(recording->updates,
              ElementsAre("UPDATE epochs SET visibility = 'private' WHERE visibility IS NULL -> 0",
                          "UPDATE epochs SET visibility = 'private' WHERE visibility = '' -> 1",
                          "UPDATE epochs SET is_encrypted = 0 WHERE is_encrypted IS NULL -> 0",
                          "UPDATE epoch_worklog_syncs SET is_encrypted = 0 WHERE is_encrypted IS NULL -> 0"));
  EXPECT_FALSE(run(needsEpochPrivacyBackfill(database)));
  run(database.close());
}

}  // namespace
}  // namespace qv::schema::test
