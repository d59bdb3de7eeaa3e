#include "quillvane_schema/database/autotracking_native_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "crdt/query/crdt_query_executor.h"
#include "quillvane_schema/database/database_test_support.h"

namespace qv::schema {
namespace {

using ::testing::ElementsAre;

constexpr const char* kCreateWitness =
    "CREATE TABLE IF NOT EXISTS autotracking_operation_witness (token TEXT PRIMARY KEY, digest TEXT NOT NULL, "
    "epoch_ids TEXT NOT NULL, is_deleted INTEGER NOT NULL DEFAULT 0)";

class AutotrackingNativeConfigTest : public test::EntryDatabaseTest {
 protected:
  void TearDown() override { closeDatabase(database_); }

  void openFresh() {
    database_ = openDatabase();
    run(database_->ensureOpen());
  }
  void writeWitness(const std::string& token) {
    query::QueryDatabase& connection = database_->connection();
    run(connection.customStatement(kCreateWitness));
    sqlite::Args args{sql::Value(token), sql::Value("digest-" + token), sql::Value(R"(["e1","e2"])")};
    run(connection.insert("INSERT INTO autotracking_operation_witness (token, digest, epoch_ids) VALUES (?, ?, ?)",
                          std::move(args)));
  }
  void insertEpoch(const std::string& id) {
    sqlite::Args args{sql::Value(id)};
    run(database_->connection().insert(
        "INSERT INTO epochs (id, start, title, user_id) VALUES (?, 1709600000, 'x', 'u1')", std::move(args)));
  }
  bool changesetNamesWitness() {
    for (const auto& [table, rows] : run(database_->getChangeset())) {
      if (table == kAutotrackingOperationWitnessTable) return true;
    }
    return false;
  }

  std::unique_ptr<Database> database_;
};

TEST_F(AutotrackingNativeConfigTest, TheConfigurationOpensACrdtExecutorOnItsOwnPath) {
  AutotrackingNativeSqliteConfig config(file_, clock_);
  EXPECT_EQ(config.path(), file_);
  auto factory = std::dynamic_pointer_cast<AutotrackingNativeExecutor>(config.executorFactory());
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory->path(), file_);
  const std::shared_ptr<query::QueryExecutor> executor = run(factory->create());
  EXPECT_NE(dynamic_cast<query::CrdtQueryExecutor*>(executor.get()), nullptr);
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(AutotrackingNativeConfigTest, WitnessWritesStayOutOfTheChangesetAndLeaveTheClockWhereItWas) {
  openFresh();
  insertEpoch("e1");
  const crdt::Hlc before = run(database_->getLastModified());
  const std::size_t rowsBefore = crdt::recordCount(run(database_->getChangeset()));

  clock_.advance(std::chrono::minutes(5));
  writeWitness("t1");
  run(database_->connection().update("UPDATE autotracking_operation_witness SET is_deleted = 1 WHERE token = 't1'"));
  writeWitness("t2");
  run(database_->connection().remove("DELETE FROM autotracking_operation_witness WHERE token = 't2'"));

  EXPECT_EQ(run(database_->getLastModified()), before);
  EXPECT_EQ(crdt::recordCount(run(database_->getChangeset())), rowsBefore);
  EXPECT_FALSE(changesetNamesWitness());
  EXPECT_EQ(rawInt("SELECT is_deleted FROM autotracking_operation_witness WHERE token = 't1'"), 1);
  EXPECT_EQ(rawInt("SELECT COUNT(*) FROM autotracking_operation_witness"), 1);

  // The same wait moves the clock for an Epoch.
  insertEpoch("e2");
  EXPECT_GT(run(database_->getLastModified()), before);
}

TEST_F(AutotrackingNativeConfigTest, AWitnessTableFromAnEarlierSessionStaysUntracked) {
  openFresh();
  writeWitness("t1");
  closeDatabase(database_);

  clock_.advance(std::chrono::minutes(5));
  openFresh();
  const crdt::Hlc before = run(database_->getLastModified());
  writeWitness("t2");
  EXPECT_EQ(run(database_->getLastModified()), before);
  EXPECT_FALSE(changesetNamesWitness());
  std::vector<std::string> columns;
  for (const sqlite::Row& row : rawQuery("PRAGMA table_info(autotracking_operation_witness)")) {
    columns.push_back(row.getText("name"));
  }
  EXPECT_THAT(columns, ElementsAre("token", "digest", "epoch_ids", "is_deleted"));
}

TEST_F(AutotrackingNativeConfigTest, WitnessRowsAreNeitherOfferedNorMerged) {
  openFresh();
  writeWitness("t1");
  crdt::ChangesetFilter filter;
  filter.onlyTables = std::vector<std::string>{std::string(kAutotrackingOperationWitnessTable)};
  EXPECT_EQ(crdt::recordCount(run(database_->getChangeset(filter))), 0u);

  const crdt::Hlc stamp(test::kNow - std::chrono::seconds(10), 0, test::kPeerNode);
  crdt::ChangesetRow row{{"token", std::string("peer")}, {"digest", std::string("d")},
                         {"epoch_ids", std::string("[]")}, {"is_deleted", std::int64_t{0}},
                         {"hlc", stamp}, {"node_id", test::kPeerNode}, {"modified", stamp}};
  crdt::Changeset fromPeer{{std::string(kAutotrackingOperationWitnessTable), {row}}};
  EXPECT_ANY_THROW(run(database_->merge(std::move(fromPeer))));
  EXPECT_EQ(rawInt("SELECT COUNT(*) FROM autotracking_operation_witness WHERE token = 'peer'"), 0);
}

}  // namespace
}  // namespace qv::schema
