// UsersDao over a real entry database file through the CRDT executor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ids/short_id.h"
#include "quillvane_schema/dao/users_dao.h"
#include "quillvane_schema/tables/tables_test_support.h"

namespace qv::schema::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

std::vector<std::string> idsOf(const std::vector<UserEntity>& users) {
  std::vector<std::string> ids;
  for (const UserEntity& user : users) ids.push_back(user.id.value_or("?"));
  return ids;
}

class UsersDaoTest : public EntryTablesTest {
 protected:
  UserEntity add(std::optional<std::string> id, UserType type, std::optional<std::string> canonical = std::nullopt) {
    return run(dao_.addUser(UserEntity{.id = std::move(id), .email = "a@example.com", .type = type,
                                       .authoritativeCanonicalId = std::move(canonical)}));
  }

  std::vector<std::string> warnings_;
  UsersDao dao_{*database_, [this](const std::string& line) { warnings_.push_back(line); }};
};

TEST_F(UsersDaoTest, AddUserDrawsAnIdAndStoresTheCanonicalIdOnlyWhenGiven) {
  const UserEntity drawn = add(std::nullopt, UserType::system);
  ASSERT_TRUE(drawn.id);
  EXPECT_EQ(drawn.id->size(), kShortIdLength);
  add("u2", UserType::integration, "c-1");

  EXPECT_EQ(run(dao_.getUser(*drawn.id)), drawn);
  EXPECT_EQ(run(dao_.getUser("u2")).authoritativeCanonicalId, "c-1");
  EXPECT_EQ(run(dao_.getUser("u2")).type, UserType::integration);
  EXPECT_ANY_THROW(add("u2", UserType::system));
}

TEST_F(UsersDaoTest, UpdateUserReplacesTheLiveRowOnly) {
  add("u1", UserType::system, "c-1");
  EXPECT_TRUE(run(dao_.updateUser(UserEntity{.id = "u1", .email = "new@example.com", .type = UserType::integration})));
  const UserEntity updated = run(dao_.getUser("u1"));
  EXPECT_EQ(updated.email, "new@example.com");
  EXPECT_EQ(updated.type, UserType::integration);
  EXPECT_EQ(updated.authoritativeCanonicalId, std::nullopt);

  EXPECT_FALSE(run(dao_.updateUser(UserEntity{.id = "unknown", .email = "x"})));
  EXPECT_THROW(run(dao_.updateUser(UserEntity{.email = "x"})), DaoArgumentError);
}

TEST_F(UsersDaoTest, UpdateOfADeletedUserReportsFalseAndLeavesItDeleted) {
  add("u1", UserType::system);
  EXPECT_EQ(run(dao_.deleteUser("u1")), 1);
  EXPECT_FALSE(run(dao_.updateUser(UserEntity{.id = "u1", .email = "back@example.com"})));
  EXPECT_EQ(run(dao_.getUserOrNull("u1")), std::nullopt);
  const sqlite::Rows raw = rawRows("users");
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0]["email"], sql::Value(std::string("a@example.com")));
  EXPECT_EQ(raw[0]["is_deleted"], sql::Value(std::int64_t{1}));
}

TEST_F(UsersDaoTest, DeleteOfADeletedUserRemovesNothingAndWritesNothing) {
  add("u1", UserType::system);
  EXPECT_EQ(run(dao_.deleteUser("u1")), 1);
  const sqlite::Row deleted = rawRows("users").at(0);
  EXPECT_EQ(run(dao_.deleteUser("u1")), 0);
  EXPECT_EQ(run(dao_.deleteUser("unknown")), 0);
  EXPECT_EQ(rawRows("users").at(0), deleted);
}

TEST_F(UsersDaoTest, SingleUserReadsFailOrAnswerNothingWithoutALiveRow) {
  add("u1", UserType::system);
  add("u2", UserType::system);
  run(dao_.deleteUser("u2"));
  EXPECT_EQ(run(dao_.getUserOrNull("u1"))->id, "u1");
  EXPECT_EQ(run(dao_.getUserOrNull("u2")), std::nullopt);
  EXPECT_THROW(run(dao_.getUser("u2")), NoElementError);
  EXPECT_THROW(run(dao_.getUser("missing")), NoElementError);
}

TEST_F(UsersDaoTest, UsersAreListedByType) {
  add("s1", UserType::system);
  add("s2", UserType::system);
  add("i1", UserType::integration);
  EXPECT_THAT(idsOf(run(dao_.getSystemUsers())), UnorderedElementsAre("s1", "s2"));
  EXPECT_THAT(idsOf(run(dao_.getIntegrationUsers())), ElementsAre("i1"));
}

TEST_F(UsersDaoTest, CanonicalIdLookUpsGoBothWays) {
  add("s2", UserType::system, "c-1");
  add("s1", UserType::system, "c-1");
  add("i1", UserType::integration, "c-1");
  add("s3", UserType::system);
  add("s4", UserType::system, "c-1");
  run(dao_.deleteUser("s4"));

  EXPECT_THAT(run(dao_.getUserIdsByCanonicalId("c-1")), ElementsAre("s1", "s2"));
  EXPECT_EQ(run(dao_.getCanonicalIdForUserId("s1")), "c-1");
  EXPECT_EQ(run(dao_.getCanonicalIdForUserId("s3")), std::nullopt);
  EXPECT_EQ(run(dao_.getCanonicalIdForUserId("unknown")), std::nullopt);
  EXPECT_EQ(run(dao_.getCanonicalIdForUserId("s4")), std::nullopt);
}

TEST_F(UsersDaoTest, AnUnreadableUserIsSkippedWithAWarning) {
  add("s1", UserType::system);
  add("s2", UserType::system);
  add("s3", UserType::system);
  rawWrite("UPDATE users SET email = X'0102' WHERE id = 's2'");
  rawWrite("UPDATE users SET type = 'admin' WHERE id = 's3'");
  EXPECT_THAT(idsOf(run(dao_.getSystemUsers())), ElementsAre("s1"));
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0], HasSubstr("users"));
  EXPECT_THAT(warnings_[0], HasSubstr("s2"));

  EXPECT_EQ(run(dao_.getUserOrNull("s3")), std::nullopt);
  EXPECT_THROW(run(dao_.getUser("s3")), NoElementError);
  ASSERT_EQ(warnings_.size(), 3u);
  EXPECT_THAT(warnings_[1], HasSubstr("s3"));
  EXPECT_THAT(warnings_[1], HasSubstr("admin"));
}

}  // namespace
}  // namespace qv::schema::test
