// One stored row that cannot be read must not hide the others.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillvane_schema/tables/tables_test_support.h"

namespace qv::schema::test {
namespace {

using ::testing::HasSubstr;

class UnreadableRowsTest : public EntryTablesTest {};

TEST_F(UnreadableRowsTest, AnUnknownUserTypeSetsThatRowAsideAndKeepsTheRest) {
  const Users users;
  for (const char* id : {"u1", "u2", "u3"}) {
    insert(users.insertStatement(User{id, std::string(id) + "@example.com", UserType::system, std::nullopt}.toColumns(),
                                 "row"));
  }
  rawWrite("UPDATE users SET type = 'admin' WHERE id = 'u2'");

  const ReadableRows<User> read = users.mapReadable(select("SELECT * FROM users ORDER BY id"));
  ASSERT_EQ(read.rows.size(), 2u);
  EXPECT_EQ(read.rows[0].id, "u1");
  EXPECT_EQ(read.rows[1].id, "u3");
  ASSERT_EQ(read.unreadable.size(), 1u);
  const UnreadableRowError& error = read.unreadable[0];
  EXPECT_EQ(error.table(), "users");
  EXPECT_EQ(error.id(), "u2");
  EXPECT_EQ(error.column(), "type");
  EXPECT_THAT(error.what(), HasSubstr("users"));
  EXPECT_THAT(error.what(), HasSubstr("u2"));
  EXPECT_THAT(error.what(), HasSubstr("admin"));
}

TEST_F(UnreadableRowsTest, DecodeReportsTheRowAsSkippableWhereMapFails) {
  insert(EpochWorklogSyncs().insertStatement(
      EpochWorklogSyncsCompanion{.id = "w1", .epochId = "e1", .title = "", .comment = "", .timeSpent = 1,
                                 .syncType = SyncType::jira}));
  rawWrite("UPDATE epoch_worklog_syncs SET sync_type = 'JIRA'");
  const sqlite::Row row = select("SELECT * FROM epoch_worklog_syncs").at(0);

  EXPECT_THROW(EpochWorklogSyncs().map(row), query::RowDecodeError);
  try {
    EpochWorklogSyncs().decode(row);
    FAIL() << "decoded an unknown sync type";
  } catch (const UnreadableRowError& error) {
    EXPECT_EQ(error.table(), "epoch_worklog_syncs");
    EXPECT_EQ(error.id(), "w1");
    EXPECT_EQ(error.column(), "sync_type");
  }
}

TEST_F(UnreadableRowsTest, AResultWithoutTheTablesColumnsStillFails) {
  // A wrong query, not a bad stored row: skipping would hide every row.
  insert(Users().insertStatement(UsersCompanion{.id = "u1", .email = "a@example.com"}));
  EXPECT_THROW(Users().mapReadable(select("SELECT id, type FROM users")), query::RowDecodeError);
}

// A file brought up from an older schema may keep tables whose columns allow
// NULL where the current one does not.
class OlderFormTableTest : public ::testing::Test {
 protected:
  static Task<void> createLooseEpochs(query::QueryDatabase& database) {
    co_await database.customStatement(
        "CREATE TABLE epochs (id TEXT, start INTEGER, \"end\" INTEGER, title TEXT, body TEXT, category TEXT, "
        "project_key TEXT, project_key_canonical TEXT, user_id TEXT, is_encrypted INTEGER, encrypted_payload TEXT, "
        "dek_id TEXT, payload_hash TEXT, visibility TEXT, workspace_id TEXT, is_billable INTEGER, PRIMARY KEY (id))");
  }

  OlderFormTableTest()
      : executor_(std::make_shared<query::CrdtQueryExecutor>(std::nullopt, dir_.file("old.db"), clock_)),
        database_(executor_, 1, strategy()) {}

  static query::MigrationStrategy strategy() {
    query::MigrationStrategy strategy;
    strategy.onCreate = [](query::QueryDatabase& database) { return createLooseEpochs(database); };
    return strategy;
  }

  template <class T>
  T run(Task<T> task) {
    return runTaskVirtual(scheduler_, std::move(task));
  }

  VirtualScheduler scheduler_;
  qv::test::TempDir dir_;
  FakeClock clock_{kT};
  std::shared_ptr<query::CrdtQueryExecutor> executor_;
  query::QueryDatabase database_;
};

TEST_F(OlderFormTableTest, NullInANotNullColumnSetsOnlyThatRowAside) {
  const std::string insert =
      "INSERT INTO epochs (id, start, title, user_id, is_encrypted, visibility) VALUES (?, ?, ?, ?, ?, ?)";
  run(database_.insert(insert, {std::string("e1"), std::int64_t{100}, std::string("a"), std::string("u1"),
                                std::int64_t{0}, std::string("private")}));
  run(database_.insert(insert, {std::string("e2"), std::int64_t{200}, std::string("b"), sql::Value(),
                                std::int64_t{0}, std::string("private")}));
  run(database_.insert(insert, {sql::Value(), std::int64_t{300}, std::string("c"), std::string("u1"),
                                std::int64_t{0}, std::string("private")}));
  run(database_.insert(insert, {std::string("e4"), std::int64_t{400}, std::string("d"), std::string("u1"),
                                sql::Value(), std::string("private")}));

  const ReadableRows<Epoch> read =
      Epochs().mapReadable(run(database_.select("SELECT * FROM epochs ORDER BY start")));
  ASSERT_EQ(read.rows.size(), 1u);
  EXPECT_EQ(read.rows[0].id, "e1");
  ASSERT_EQ(read.unreadable.size(), 3u);
  EXPECT_EQ(read.unreadable[0].id(), "e2");
  EXPECT_EQ(read.unreadable[0].column(), "user_id");
  EXPECT_EQ(read.unreadable[1].id(), std::nullopt);
  EXPECT_EQ(read.unreadable[1].column(), "id");
  EXPECT_THAT(read.unreadable[1].what(), HasSubstr("id unknown"));
  EXPECT_EQ(read.unreadable[2].id(), "e4");
  EXPECT_EQ(read.unreadable[2].column(), "is_encrypted");
}

}  // namespace
}  // namespace qv::schema::test
