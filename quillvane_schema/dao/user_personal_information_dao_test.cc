// UserPersonalInformationDao over a real entry database file through the CRDT
// executor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "quillvane_schema/dao/user_personal_information_dao.h"
#include "quillvane_schema/tables/tables_test_support.h"

namespace qv::schema::test {
namespace {

UserPersonalInformationEntity person(std::string email, bool verified, std::string first) {
  return UserPersonalInformationEntity{.userId = "u1", .email = std::move(email), .isEmailVerified = verified,
                                       .firstName = std::move(first), .lastName = "Doe", .username = "jd"};
}

class UserPersonalInformationDaoTest : public EntryTablesTest {
 protected:
  UserPersonalInformationDao dao_{*database_};
};

TEST_F(UserPersonalInformationDaoTest, ASecondWriteOverwritesTheUsersRecordAndItsId) {
  run(dao_.insertOrUpdateUserPersonalInformation(person("a@example.com", false, "Jane")));
  const std::string firstId = rawRows("user_personal_informations").at(0).getText("id");
  run(dao_.insertOrUpdateUserPersonalInformation(person("b@example.com", true, "Janet")));

  const sqlite::Rows rows = rawRows("user_personal_informations");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].getText("id"), firstId);
  EXPECT_EQ(rows[0]["is_email_verified"], sql::Value(std::int64_t{1}));
  EXPECT_EQ(run(dao_.getUserPersonalInformation("u1")), person("b@example.com", true, "Janet"));
  EXPECT_EQ(run(dao_.getUserPersonalInformation("u2")), std::nullopt);
}

TEST_F(UserPersonalInformationDaoTest, AWriteBringsADeletedRecordBack) {
  run(dao_.insertOrUpdateUserPersonalInformation(person("a@example.com", false, "Jane")));
  rawWrite("UPDATE user_personal_informations SET is_deleted = 1");
  EXPECT_EQ(run(dao_.getUserPersonalInformation("u1")), std::nullopt);
  run(dao_.insertOrUpdateUserPersonalInformation(person("c@example.com", false, "Jo")));
  EXPECT_EQ(run(dao_.getUserPersonalInformation("u1")), person("c@example.com", false, "Jo"));
}

TEST_F(UserPersonalInformationDaoTest, NullTextsReadAsEmptyAndAnyNonZeroFlagAsVerified) {
  rawWrite(
      "INSERT INTO user_personal_informations (id, user_id, is_email_verified) "
      "VALUES ('r1', 'u1', 7)");
  const auto read = run(dao_.getUserPersonalInformation("u1"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (UserPersonalInformationEntity{.userId = "u1", .isEmailVerified = true}));
}

}  // namespace
}  // namespace qv::schema::test
