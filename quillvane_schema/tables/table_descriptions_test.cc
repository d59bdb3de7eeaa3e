#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillvane_schema/tables/tables_test_support.h"

namespace qv::schema::test {
namespace {

struct DescriptionCase {
  std::string table;
  std::string createStatement;
  std::vector<std::string> primaryKey;
};

const query::TableDescription& descriptionOf(const std::string& table) {
  static const Epochs epochs;
  static const EpochWorklogSyncs worklogs;
  static const ContentKeys contentKeys;
  static const Users users;
  static const Categories categories;
  static const UserPersonalInformations personal;
  if (table == "epochs") return epochs.description();
  if (table == "epoch_worklog_syncs") return worklogs.description();
  if (table == "content_keys") return contentKeys.description();
  if (table == "users") return users.description();
  if (table == "categories") return categories.description();
  return personal.description();
}

const std::vector<DescriptionCase> kDescriptions = {
    {"epochs",
     "CREATE TABLE IF NOT EXISTS \"epochs\" (\"id\" TEXT NOT NULL, \"start\" INTEGER NOT NULL, \"end\" INTEGER NULL, "
     "\"title\" TEXT NOT NULL, \"body\" TEXT NULL, \"category\" TEXT NULL, \"project_key\" TEXT NULL, "
     "\"project_key_canonical\" TEXT NULL, \"user_id\" TEXT NOT NULL, \"is_encrypted\" INTEGER NOT NULL DEFAULT 0, "
     "\"encrypted_payload\" TEXT NULL, \"dek_id\" TEXT NULL, \"payload_hash\" TEXT NULL, "
     "\"visibility\" TEXT NOT NULL DEFAULT 'private', \"workspace_id\" TEXT NULL, \"is_billable\" INTEGER NULL, "
     "PRIMARY KEY (\"id\"));",
     {"id"}},
    {"epoch_worklog_syncs",
     "CREATE TABLE IF NOT EXISTS \"epoch_worklog_syncs\" (\"id\" TEXT NOT NULL, \"epoch_id\" TEXT NOT NULL, "
     "\"worklog_id\" TEXT NULL, \"sync_timestamp\" INTEGER NULL, \"title\" TEXT NOT NULL, \"comment\" TEXT NOT NULL, "
     "\"time_spent\" INTEGER NOT NULL, \"sync_type\" TEXT NOT NULL, \"is_encrypted\" INTEGER NOT NULL DEFAULT 0, "
     "\"encrypted_payload\" TEXT NULL, \"dek_id\" TEXT NULL, \"payload_hash\" TEXT NULL, PRIMARY KEY (\"id\"));",
     {"id"}},
    {"content_keys",
     "CREATE TABLE IF NOT EXISTS \"content_keys\" (\"id\" TEXT NOT NULL, \"domain\" TEXT NOT NULL, "
     "\"scope_id\" TEXT NULL, \"created_at\" INTEGER NOT NULL, \"workspace_id\" TEXT NULL, \"user_id\" TEXT NULL, "
     "PRIMARY KEY (\"id\"));",
     {"id"}},
    {"users",
     "CREATE TABLE IF NOT EXISTS \"users\" (\"id\" TEXT NOT NULL, \"email\" TEXT NOT NULL, "
     "\"type\" TEXT NOT NULL DEFAULT 'system', \"canonical_id\" TEXT NULL, PRIMARY KEY (\"id\"));",
     {"id"}},
    {"categories",
     "CREATE TABLE IF NOT EXISTS \"categories\" (\"id\" TEXT NOT NULL, \"description\" TEXT NOT NULL, "
     "PRIMARY KEY (\"id\"));",
     {"id"}},
    {"user_personal_informations",
     "CREATE TABLE IF NOT EXISTS \"user_personal_informations\" (\"id\" TEXT NOT NULL, "
     "\"user_id\" TEXT NOT NULL REFERENCES users (id), \"email\" TEXT NULL, "
     "\"is_email_verified\" INTEGER NOT NULL DEFAULT 0, \"first_name\" TEXT NULL, \"last_name\" TEXT NULL, "
     "\"username\" TEXT NULL, PRIMARY KEY (\"user_id\"));",
     {"user_id"}},
};

class TableDescriptionTest : public EntryTablesTest, public ::testing::WithParamInterface<DescriptionCase> {};

TEST_P(TableDescriptionTest, WritesTheCreateStatementAsDeclared) {
  const query::TableDescription& description = descriptionOf(GetParam().table);
  EXPECT_EQ(description.createTableStatement(), GetParam().createStatement);
  EXPECT_EQ(description.primaryKey(), GetParam().primaryKey);
  EXPECT_TRUE(description.tracked());
}

TEST_P(TableDescriptionTest, CreatedTableCarriesTheHiddenColumnsAfterTheDeclaredOnes) {
  run(database_->ensureOpen());
  sqlite::Connection raw = sqlite::Connection::open(file(), {sqlite::OpenOptions::Mode::readOnly});

  std::vector<std::string> stored;
  for (const sqlite::ColumnInfo& column : raw.columnsOf(GetParam().table)) stored.push_back(column.name);

  std::vector<std::string> expected = descriptionOf(GetParam().table).columnNames();
  for (const char* hidden : {"is_deleted", "hlc", "node_id", "modified"}) expected.emplace_back(hidden);
  EXPECT_EQ(stored, expected);
}

INSTANTIATE_TEST_SUITE_P(EntryTables, TableDescriptionTest, ::testing::ValuesIn(kDescriptions),
                         [](const ::testing::TestParamInfo<DescriptionCase>& info) { return info.param.table; });

TEST(TableAlias, KeepsTheTableAndNamesTheAlias) {
  const Epochs epochs;
  const Epochs excluded = epochs.createAlias("excluded");
  EXPECT_EQ(excluded.actualTableName(), "epochs");
  EXPECT_EQ(excluded.aliasedName(), "excluded");
  EXPECT_EQ(epochs.aliasedName(), "epochs");
  EXPECT_EQ(excluded.createTableStatement(), epochs.createTableStatement());
}

}  // namespace
}  // namespace qv::schema::test
