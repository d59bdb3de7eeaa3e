#include "crdt/query/sqlite_query_executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "crdt/query/query_database.h"
#include "crdt/query/query_test_support.h"

namespace qv::query {
namespace {

using ::testing::ElementsAre;
using test::firstColumn;

Task<void> createQueue(QueryDatabase& database) {
  co_await database.customStatement("CREATE TABLE queue (dek_id TEXT NOT NULL, priority INTEGER NOT NULL DEFAULT 0)");
}

MigrationStrategy queueSchema() {
  MigrationStrategy strategy;
  strategy.onCreate = [](QueryDatabase& database) { return createQueue(database); };
  return strategy;
}

Task<int> insertThenFail(QueryDatabase& database) {
  co_await database.insert("INSERT INTO queue (dek_id) VALUES ('rolled back')");
  throw std::runtime_error("failed");
}

Task<std::vector<std::string>> useQueue(QueryDatabase& database) {
  co_await database.insert("INSERT INTO queue (dek_id) VALUES ('a')");
  co_await database.remove("DELETE FROM queue WHERE dek_id = 'a'");
  co_await database.insert("INSERT INTO queue (dek_id) VALUES ('b')");
  try {
    co_await database.transaction([&database] { return insertThenFail(database); });
  } catch (const std::runtime_error&) {
  }
  co_return firstColumn(co_await database.select("SELECT * FROM queue"));
}

class SqliteQueryExecutorTest : public test::QueryTest {};

TEST_F(SqliteQueryExecutorTest, RunsStatementsAsWrittenWithRealDeletesAndRollbacks) {
  auto executor = std::make_shared<SqliteQueryExecutor>(dir_.file("meta.db"));
  QueryDatabase database(executor, 1, queueSchema());

  EXPECT_THAT(run(useQueue(database)), ElementsAre("b"));
  EXPECT_EQ(executor->connection()->columnsOf("queue").size(), 2u);
  EXPECT_EQ(executor->connection()->userVersion(), 1);
}

}  // namespace
}  // namespace qv::query
