#include "crdt/query/table_description.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "crdt/query/query_errors.h"
#include "crdt/query/query_test_support.h"

namespace qv::query {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::textColumn;

ColumnDescription column(std::string name, std::string field, SqlType type, bool nullable) {
  ColumnDescription description;
  description.name = std::move(name);
  description.fieldName = std::move(field);
  description.type = type;
  description.nullable = nullable;
  return description;
}

// A small table in the shape of the entry tables: a client-side id, a
// required text, SQL defaults, a converter column and a reference.
const TableDescription& notesTable() {
  static const TableDescription table = [] {
    ColumnDescription id = column("id", "id", SqlType::Text, false);
    id.clientDefault = [] { return sql::Value(std::string("generated")); };
    ColumnDescription visibility = column("visibility", "visibility", SqlType::Text, false);
    visibility.sqlDefault = "'private'";
    ColumnDescription encrypted = column("is_encrypted", "isEncrypted", SqlType::Integer, false);
    encrypted.sqlDefault = "0";
    encrypted.verified = false;
    ColumnDescription user = column("user_id", "userId", SqlType::Text, false);
    user.constraint = "REFERENCES users (id)";
    return TableDescription("notes",
                            {id, column("title", "title", SqlType::Text, false),
                             column("start", "start", SqlType::Integer, true), visibility, encrypted, user},
                            {"id"});
  }();
  return table;
}

TEST(TableDescription, CreateTableStatementWritesEveryColumnInFull) {
  EXPECT_EQ(notesTable().createTableStatement(),
            "CREATE TABLE IF NOT EXISTS \"notes\" (\"id\" TEXT NOT NULL, \"title\" TEXT NOT NULL, \"start\" INTEGER "
            "NULL, \"visibility\" TEXT NOT NULL DEFAULT 'private', \"is_encrypted\" INTEGER NOT NULL DEFAULT 0, "
            "\"user_id\" TEXT NOT NULL REFERENCES users (id), PRIMARY KEY (\"id\"));");
}

TEST(TableDescription, RefusesInconsistentDeclarations) {
  EXPECT_THROW(TableDescription("t", {textColumn("id"), textColumn("hlc")}, {"id"}), std::invalid_argument);
  EXPECT_THROW(TableDescription("t", {textColumn("id"), textColumn("id")}, {"id"}), std::invalid_argument);
  EXPECT_THROW(TableDescription("t", {textColumn("id")}, {"key"}), std::invalid_argument);
  EXPECT_NO_THROW(TableDescription("t", {textColumn("id"), textColumn("hlc")}, {"id"}, false));
}

struct IntegrityCase {
  std::string name;
  ColumnValues values;
  bool inserting;
  std::vector<std::string> failingFields;  // empty: accepted

  friend void PrintTo(const IntegrityCase& c, std::ostream* out) { *out << c.name; }
};

class IntegrityTest : public ::testing::TestWithParam<IntegrityCase> {};

TEST_P(IntegrityTest, ChecksPresentValuesAndRequiredColumns) {
  const IntegrityCase& c = GetParam();
  std::vector<std::string> failing;
  try {
    notesTable().validateIntegrity(c.values, c.inserting, "NotesCompanion(...)");
  } catch (const InvalidDataException& error) {
    EXPECT_THAT(error.what(), HasSubstr("NotesCompanion(...)"));
    for (const auto& failure : error.failures()) {
      failing.push_back(failure.field);
      EXPECT_THAT(error.what(), HasSubstr(failure.field + ": " + failure.reason));
    }
  }
  EXPECT_EQ(failing, c.failingFields);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, IntegrityTest,
    ::testing::Values(
        IntegrityCase{"CompleteInsert", {{"title", "t"}, {"user_id", "u"}}, true, {}},
        IntegrityCase{"InsertWithoutRequired", {{"start", std::int64_t{5}}}, true, {"title", "userId"}},
        IntegrityCase{"UpdateMayLeaveRequiredOut", {{"start", std::int64_t{5}}}, false, {}},
        IntegrityCase{"NullInNotNull", {{"title", sql::Value()}, {"user_id", "u"}}, false, {"title"}},
        IntegrityCase{"NullInNullable", {{"start", sql::Value()}}, false, {}},
        IntegrityCase{"WrongType", {{"start", "noon"}, {"title", std::int64_t{1}}}, false, {"title", "start"}},
        IntegrityCase{"ConverterColumnLeftToSqlite", {{"is_encrypted", sql::Value()}}, false, {}},
        IntegrityCase{"UnknownColumn", {{"colour", "red"}}, false, {"colour"}}),
    [](const ::testing::TestParamInfo<IntegrityCase>& info) { return info.param.name; });

TEST(TableDescription, PrepareInsertAddsClientDefaultsOfAbsentColumnsOnly) {
  const ColumnValues generated = notesTable().prepareInsert({{"title", "t"}, {"user_id", "u"}}, "row");
  EXPECT_EQ(*generated.find("id"), sql::Value(std::string("generated")));
  const ColumnValues given = notesTable().prepareInsert({{"id", "mine"}, {"title", "t"}, {"user_id", "u"}}, "row");
  EXPECT_EQ(*given.find("id"), sql::Value(std::string("mine")));
  EXPECT_THROW(notesTable().prepareInsert({{"id", "mine"}}, "row"), InvalidDataException);
}

// --- CREATE TABLE through the CRDT layer

struct ColumnShape {
  std::string name;
  std::string type;
  bool notNull;
  std::optional<std::string> defaultValue;
  friend bool operator==(const ColumnShape&, const ColumnShape&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ColumnShape& c) {
    return out << c.name << " " << c.type << (c.notNull ? " NOT NULL" : "") << " " << c.defaultValue.value_or("-");
  }
};

class CreateTableTest : public test::QueryTest {
 protected:
  std::vector<ColumnShape> shapeOf(const std::string& table) {
    std::vector<ColumnShape> shape;
    for (const sqlite::Row& row : store().query("SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?1)",
                                                {table})) {
      std::optional<std::string> defaultValue;
      if (const auto* text = std::get_if<std::string>(&row[3])) defaultValue = *text;
      shape.push_back({std::get<std::string>(row[0]), std::get<std::string>(row[1]),
                       std::get<std::int64_t>(row[2]) != 0, defaultValue});
    }
    return shape;
  }
};

const std::vector<ColumnShape> kHidden = {{"is_deleted", "INTEGER", false, "0"},
                                          {"hlc", "TEXT", true, std::nullopt},
                                          {"node_id", "TEXT", true, std::nullopt},
                                          {"modified", "TEXT", true, std::nullopt}};

TEST_F(CreateTableTest, TableFromADescriptionGetsTheHiddenColumns) {
  run(database_->createTable(TableDescription("plain", {textColumn("id"), textColumn("note", true)}, {"id"})));
  std::vector<ColumnShape> expected = {{"id", "TEXT", true, std::nullopt}, {"note", "TEXT", false, std::nullopt}};
  expected.insert(expected.end(), kHidden.begin(), kHidden.end());
  EXPECT_EQ(shapeOf("plain"), expected);
}

TEST_F(CreateTableTest, DeclaredHiddenColumnsAreReplacedByTheLayersOwn) {
  run(database_->customStatement(
      "CREATE TABLE IF NOT EXISTS notes (id TEXT PRIMARY KEY, hlc TEXT NULL, modified INTEGER, is_deleted TEXT)"));
  std::vector<ColumnShape> expected = {{"id", "TEXT", false, std::nullopt}};
  expected.insert(expected.end(), kHidden.begin(), kHidden.end());
  EXPECT_EQ(shapeOf("notes"), expected);
}

TEST_F(CreateTableTest, ExcludedTableGetsNoHiddenColumns) {
  EXPECT_THAT(shapeOf(test::kWitness), ElementsAre(ColumnShape{"id", "TEXT", false, std::nullopt}));
}

}  // namespace
}  // namespace qv::query
