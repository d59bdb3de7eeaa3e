#include "crdt/query/statement_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "crdt/query/query_test_support.h"

namespace qv::query {
namespace {

using ::testing::ElementsAre;
using test::epochsTable;

Task<std::int64_t> runStatement(QueryDatabase& database, SqlStatement statement) {
  return database.update(std::move(statement.sql), std::move(statement.args));
}

class StatementBuilderTest : public test::QueryTest {
 protected:
  StatementBuilderTest() {
    run(runStatement(*database_, insertStatement(epochsTable(), {{"id", "a"}, {"title", "stored"}, {"user_id", "u"}})));
  }

  std::vector<sql::Value> stored(const std::string& id) {
    sqlite::Rows rows = store().query("SELECT title, user_id, is_deleted FROM epochs WHERE id = ?1", {id});
    return rows.empty() ? std::vector<sql::Value>{} : rows.front().values();
  }
};

TEST_F(StatementBuilderTest, InsertQuotesNamesAndBindsValues) {
  const SqlStatement statement = insertStatement(epochsTable(), {{"id", "b"}, {"title", "it's"}});
  EXPECT_EQ(statement.sql, "INSERT INTO \"epochs\" (\"id\", \"title\") VALUES (?1, ?2)");
  run(runStatement(*database_, statement));
  EXPECT_THAT(stored("b"), ElementsAre(sql::Value(std::string("it's")), sql::Value(), sql::Value(std::int64_t{0})));
}

TEST_F(StatementBuilderTest, ConflictDoNothingKeepsTheStoredRow) {
  run(runStatement(*database_, upsertStatement(epochsTable(), {{"id", "a"}, {"title", "new"}}, {{"id"}})));
  EXPECT_THAT(stored("a"), ElementsAre(sql::Value(std::string("stored")), sql::Value(std::string("u")),
                                       sql::Value(std::int64_t{0})));
}

TEST_F(StatementBuilderTest, ConflictDoUpdateOverwritesGivenColumnsAndRevivesDeletedRows) {
  run(database_->remove("DELETE FROM epochs WHERE id = 'a'"));
  run(runStatement(*database_, upsertStatement(epochsTable(), {{"id", "a"}, {"title", "new"}},
                                               {{"id"}, OnConflict::Action::DoUpdate})));
  EXPECT_THAT(stored("a"), ElementsAre(sql::Value(std::string("new")), sql::Value(std::string("u")),
                                       sql::Value(std::int64_t{0})));
}

TEST_F(StatementBuilderTest, ReplaceOverwritesEveryGivenColumnOfTheKeyedRow) {
  const std::int64_t changed =
      run(runStatement(*database_, replaceStatement(epochsTable(), {{"id", "a"}, {"title", "t2"}, {"user_id", sql::Value()}})));
  EXPECT_EQ(changed, 1);
  EXPECT_THAT(stored("a"), ElementsAre(sql::Value(std::string("t2")), sql::Value(), sql::Value(std::int64_t{0})));
}

TEST_F(StatementBuilderTest, UpdateNumbersWhereArgumentsAfterTheSetValues) {
  const SqlStatement statement = updateStatement(epochsTable(), {{"title", "x"}}, "id = ? AND user_id = ?", {"a", "u"});
  EXPECT_EQ(statement.sql, "UPDATE \"epochs\" SET \"title\" = ?1 WHERE id = ? AND user_id = ?");
  EXPECT_EQ(run(runStatement(*database_, statement)), 1);
  EXPECT_EQ(stored("a").front(), sql::Value(std::string("x")));
}

TEST(StatementBuilder, RefusesColumnsTheTableDoesNotDeclare) {
  EXPECT_THROW(insertStatement(epochsTable(), {{"id\"; DROP TABLE epochs; --", "x"}}), std::invalid_argument);
  EXPECT_THROW(updateStatement(epochsTable(), {{"colour", "red"}}, "1"), std::invalid_argument);
  EXPECT_THROW(replaceStatement(epochsTable(), {{"title", "no key"}}), std::invalid_argument);
  EXPECT_THROW(insertStatement(epochsTable(), {}), std::invalid_argument);
}

}  // namespace
}  // namespace qv::query
