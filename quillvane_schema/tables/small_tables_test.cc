// content_keys, users, categories and user_personal_informations.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quillvane_schema/tables/tables_test_support.h"
#include "sql/sqlite/sqlite_error.h"

namespace qv::schema::test {
namespace {

constexpr Instant kCreated = Instant::fromSeconds(1714552200);

class SmallTablesTest : public EntryTablesTest {};

TEST_F(SmallTablesTest, RowsOfEveryTableReadBackEqualToWhatWasInserted) {
  const ContentKey personalKey{"9f0c1e7a-4b2d-4c1e-8f3a-2d6b7c8e9f01", "personal", std::nullopt, kCreated,
                               std::nullopt, "u1"};
  const ContentKey workspaceKey{"k2", "workspace", std::nullopt, kCreated, "w1", std::nullopt};
  const User system{"u1", "a@example.com", UserType::system, "principal-1"};
  const User integration{"u2", "jira@example.com", UserType::integration, std::nullopt};
  const Category category{"c1", "Meetings"};
  const UserPersonalInformation info{"p1", "u1", "a@example.com", 1, "Ada", std::nullopt, "ada"};

  const ContentKeys contentKeys;
  const Users users;
  const Categories categories;
  const UserPersonalInformations personal;
  insert(contentKeys.insertStatement(personalKey.toColumns(), "row"));
  insert(contentKeys.insertStatement(workspaceKey.toColumns(), "row"));
  insert(users.insertStatement(system.toColumns(), "row"));
  insert(users.insertStatement(integration.toColumns(), "row"));
  insert(categories.insertStatement(category.toColumns(), "row"));
  insert(personal.insertStatement(info.toColumns(), "row"));

  EXPECT_EQ(contentKeys.mapAll(select("SELECT * FROM content_keys ORDER BY id")),
            (std::vector<ContentKey>{personalKey, workspaceKey}));
  EXPECT_EQ(users.mapAll(select("SELECT * FROM users ORDER BY id")), (std::vector<User>{system, integration}));
  EXPECT_EQ(categories.mapAll(select("SELECT * FROM categories")), std::vector<Category>{category});
  EXPECT_EQ(personal.mapAll(select("SELECT * FROM user_personal_informations")),
            std::vector<UserPersonalInformation>{info});
}

TEST_F(SmallTablesTest, UserWithoutTypeIsStoredAsSystem) {
  UsersCompanion companion;
  companion.id = "u1";
  companion.email = "a@example.com";
  insert(Users().insertStatement(companion));
  EXPECT_EQ(rawRows("users").at(0)["type"], sql::Value(std::string("system")));
  EXPECT_EQ(Users().map(select("SELECT * FROM users").at(0)).type, UserType::system);
}

TEST_F(SmallTablesTest, UserOfAnUnknownTypeCannotBeRead) {
  insert(Users().insertStatement(User{"u1", "a@example.com", UserType::integration, std::nullopt}.toColumns(), "row"));
  rawWrite("UPDATE users SET type = 'admin'");
  try {
    Users().map(select("SELECT * FROM users").at(0));
    FAIL() << "read an unknown type";
  } catch (const query::RowDecodeError& error) {
    EXPECT_EQ(error.table(), "users");
    EXPECT_EQ(error.column(), "type");
  }
}

TEST_F(SmallTablesTest, ContentKeyWithoutCreationTimeGetsTheCurrentSecond) {
  ContentKeysCompanion companion;
  companion.id = "k1";
  companion.domain = "personal";
  const std::int64_t before = SystemClock::instance().now().seconds();
  insert(ContentKeys().insertStatement(companion));
  const std::int64_t after = SystemClock::instance().now().seconds();

  const ContentKey key = ContentKeys().map(select("SELECT * FROM content_keys").at(0));
  EXPECT_GE(key.createdAt.seconds(), before);
  EXPECT_LE(key.createdAt.seconds(), after);
  const nlohmann::ordered_json json = key.toJson();
  ASSERT_TRUE(json["createdAt"].is_number_integer());
  EXPECT_EQ(json["createdAt"].get<std::int64_t>(), key.createdAt.seconds() * 1000);
  EXPECT_TRUE(json["scopeId"].is_null());
}

TEST_F(SmallTablesTest, PersonalInformationIsKeyedByUser) {
  UserPersonalInformationsCompanion first;
  first.id = "p1";
  first.userId = "u1";
  UserPersonalInformationsCompanion second = first;
  second.id = "p2";
  insert(UserPersonalInformations().insertStatement(first));
  EXPECT_THROW(insert(UserPersonalInformations().insertStatement(second)), sqlite::SqliteError);
  ASSERT_EQ(rawRows("user_personal_informations").size(), 1u);

  const UserPersonalInformation stored =
      UserPersonalInformations().map(select("SELECT * FROM user_personal_informations").at(0));
  EXPECT_EQ(stored.id, "p1");
  EXPECT_EQ(stored.isEmailVerified, 0);
  EXPECT_EQ(stored.toJson().dump(),
            R"({"id":"p1","userId":"u1","email":null,"isEmailVerified":0,"firstName":null,"lastName":null,)"
            R"("username":null})");
}

struct RequiredColumnCase {
  std::string table;
  std::string field;
};

TEST_F(SmallTablesTest, InsertsWithoutTheRequiredColumnAreRefused) {
  const std::vector<RequiredColumnCase> cases = {
      {"content_keys", "domain"},
      {"users", "email"},
      {"categories", "description"},
      {"user_personal_informations", "userId"},
  };
  for (const RequiredColumnCase& c : cases) {
    SCOPED_TRACE(c.table);
    try {
      if (c.table == "content_keys") insert(ContentKeys().insertStatement(ContentKeysCompanion{.id = "x"}));
      if (c.table == "users") insert(Users().insertStatement(UsersCompanion{.id = "x"}));
      if (c.table == "categories") insert(Categories().insertStatement({{"id", std::string("x")}}, "Category"));
      if (c.table == "user_personal_informations") {
        insert(UserPersonalInformations().insertStatement(UserPersonalInformationsCompanion{.id = "x"}));
      }
      FAIL() << "not refused";
    } catch (const query::InvalidDataException& error) {
      ASSERT_EQ(error.failures().size(), 1u);
      EXPECT_EQ(error.failures()[0].field, c.field);
    }
    EXPECT_TRUE(rawRows(c.table).empty());
  }
}

TEST(SmallTableValues, UserFormsWriteTheTypeByName) {
  const User user{"u2", "jira@example.com", UserType::integration, std::nullopt};
  EXPECT_EQ(user.toJson().dump(), R"({"id":"u2","email":"jira@example.com","type":"integration","canonicalId":null})");
  EXPECT_EQ(user.toString(), "User(id: u2, email: jira@example.com, type: integration, canonicalId: null)");
  EXPECT_FALSE(user.toColumns(true).contains("canonical_id"));
  EXPECT_EQ(*user.toColumns().find("type"), sql::Value(std::string("integration")));

  UsersCompanion companion;
  companion.type = UserType::integration;
  EXPECT_EQ(companion.toColumns(), (query::ColumnValues{{"type", std::string("integration")}}));
  EXPECT_EQ(companion.toString(),
            "UsersCompanion(id: Value.absent(), email: Value.absent(), type: Value(integration), "
            "canonicalId: Value.absent(), rowid: Value.absent())");
}

TEST(SmallTableValues, CategoryCopyWithReplacesTheId) {
  const Category category{"c1", "Meetings"};
  EXPECT_EQ(category.copyWith("c2"), (Category{"c2", "Meetings"}));
  EXPECT_EQ(category.copyWith(std::nullopt), category);
  EXPECT_EQ(category.toJson().dump(), R"({"id":"c1","description":"Meetings"})");
}

TEST(SmallTableValues, RowsDifferingInOneFieldDiffer) {
  const ContentKey key{"k1", "personal", std::nullopt, kCreated, std::nullopt, "u1"};
  ContentKey other = key;
  EXPECT_EQ(std::hash<ContentKey>()(other), std::hash<ContentKey>()(key));
  other.userId = std::nullopt;
  EXPECT_NE(other, key);
  EXPECT_NE(std::hash<ContentKey>()(other), std::hash<ContentKey>()(key));
}

TEST(PersonalInformationEntity, EqualFieldsAreEqualAndCopyWithChangesOnlyWhatIsGiven) {
  const UserPersonalInformationEntity entity{"u1", "a@example.com", true, "Ada", "Lovelace", "ada"};
  const UserPersonalInformationEntity same{"u1", "a@example.com", true, "Ada", "Lovelace", "ada"};
  EXPECT_EQ(entity, same);
  EXPECT_EQ(std::hash<UserPersonalInformationEntity>()(entity), std::hash<UserPersonalInformationEntity>()(same));

  const UserPersonalInformationEntity renamed = entity.copyWith({.firstName = "Augusta"});
  EXPECT_EQ(renamed, (UserPersonalInformationEntity{"u1", "a@example.com", true, "Augusta", "Lovelace", "ada"}));
  EXPECT_EQ(entity.copyWith({}), entity);
  EXPECT_NE(entity.copyWith({.isEmailVerified = false}), entity);
}

}  // namespace
}  // namespace qv::schema::test
