#include "sql/sqlite/statement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "sql/sqlite/connection.h"

namespace qv::sqlite {
namespace {

using ::testing::ElementsAre;
using namespace std::string_literals;

class StatementTest : public ::testing::Test {
 protected:
  StatementTest() : db(Connection::openInMemory()) {
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, label TEXT NOT NULL)");
  }

  Connection db;
};

TEST_F(StatementTest, PreparedOnceRunsManyTimes) {
  Statement insert = db.prepare("INSERT INTO t (id, label) VALUES (?1, ?2)");
  EXPECT_EQ(insert.parameterCount(), 2);
  EXPECT_FALSE(insert.isReadOnly());
  for (std::int64_t id = 1; id <= 3; ++id) {
    insert.bindAll({id, "row " + std::to_string(id)});
    insert.run();
  }
  Statement select = db.prepare("SELECT label, id FROM t WHERE id >= ? ORDER BY id");
  EXPECT_TRUE(select.isReadOnly());
  select.bindAll({2});
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.columnCount(), 2);
  EXPECT_EQ(select.columnName(1), "id");
  EXPECT_EQ(select.column(0), Value("row 2"s));
  EXPECT_EQ(select.column("id"), Value(std::int64_t{2}));
  EXPECT_THROW(select.column(2), std::out_of_range);
  ASSERT_TRUE(select.step());
  EXPECT_THAT(select.row().values(), ElementsAre(Value("row 3"s), Value(std::int64_t{3})));
  EXPECT_FALSE(select.step());
}

TEST_F(StatementTest, ResetKeepsBindingsAndRerunsFromTheStart) {
  db.execute("INSERT INTO t (id, label) VALUES (1, 'a'), (2, 'b')");
  Statement select = db.prepare("SELECT label FROM t WHERE id = ?");
  select.bind(1, std::int64_t{2});
  ASSERT_TRUE(select.step());
  select.reset();
  Rows rows = select.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].getText("label"), "b");
  // bindAll rewinds by itself, even mid-run.
  select.reset();
  ASSERT_TRUE(select.step());
  select.bindAll({1});
  EXPECT_EQ(select.rows()[0].getText("label"), "a");
}

TEST_F(StatementTest, FailedStepLeavesStatementReusable) {
  Statement insert = db.prepare("INSERT INTO t (id, label) VALUES (?, ?)");
  insert.bindAll({1, std::monostate{}});
  try {
    insert.run();
    FAIL() << "NULL label accepted";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_NOTNULL);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("NOT NULL constraint failed: t.label"));
  }
  insert.bindAll({1, "ok"s});
  insert.run();
  EXPECT_EQ(db.query("SELECT * FROM t").size(), 1u);
}

TEST_F(StatementTest, BindOutOfRangeIsRefused) {
  Statement select = db.prepare("SELECT ?1");
  EXPECT_THROW(select.bind(2, std::int64_t{1}), SqliteError);
  EXPECT_THROW(select.bind(0, std::int64_t{1}), SqliteError);
}

TEST_F(StatementTest, TextWithoutAStatementIsRefused) {
  EXPECT_THROW(db.prepare("-- nothing here"), SqliteError);
  EXPECT_THROW(db.prepare("SELEC 1"), SqliteError);
}

TEST_F(StatementTest, ColumnReaderReadsEachTypeInPlaceAndRefusesAnyOther) {
  Statement select = db.prepare("SELECT 42, 'grüße', x'00ff10', NULL, 1.5, ''");
  ASSERT_TRUE(select.step());
  {
    const Statement::ColumnReader row(select);
    EXPECT_EQ(row.getInt(0), 42);
    EXPECT_TRUE(row.isInt(0));
    EXPECT_EQ(row.getText(1), "grüße");
    EXPECT_THAT(std::vector<std::uint8_t>(row.getBlob(2).begin(), row.getBlob(2).end()), ElementsAre(0x00, 0xff, 0x10));
    EXPECT_TRUE(row.isNull(3));
    EXPECT_FALSE(row.isNull(5));
    EXPECT_EQ(row.getText(5), "");
    // No conversion: an INTEGER is not text, a REAL not an INTEGER, NULL nothing.
    EXPECT_THROW(row.getText(0), std::bad_variant_access);
    EXPECT_THROW(row.getInt(1), std::bad_variant_access);
    EXPECT_THROW(row.getBlob(1), std::bad_variant_access);
    EXPECT_THROW(row.getInt(3), std::bad_variant_access);
    EXPECT_THROW(row.getInt(4), std::bad_variant_access);
    EXPECT_FALSE(row.isInt(4));
    EXPECT_THROW(row.getInt(6), std::out_of_range);
    EXPECT_THROW(row.isNull(-1), std::out_of_range);
  }
  // The reads left the values as they were.
  EXPECT_EQ(select.column(0), Value(std::int64_t{42}));
  EXPECT_EQ(select.column(4), Value(1.5));
}

TEST_F(StatementTest, ColumnReaderOptionalReadsTellNullFromEmptyAndRefuseOtherTypes) {
  Statement select = db.prepare("SELECT 'grüße', '', NULL, 7, 0, 1.0, '1', x'01'");
  ASSERT_TRUE(select.step());
  const Statement::ColumnReader row(select);
  EXPECT_EQ(row.getOptionalText(0), std::optional<std::string_view>("grüße"));
  EXPECT_EQ(row.getOptionalText(1), std::optional<std::string_view>(""));
  EXPECT_EQ(row.getOptionalText(2), std::nullopt);
  for (int notText : {3, 5, 7}) EXPECT_THROW(row.getOptionalText(notText), std::bad_variant_access) << notText;
  // Only a stored INTEGER is one: not a REAL of the same value, nor its text.
  EXPECT_EQ(row.integerIfAny(3), std::optional<std::int64_t>(7));
  EXPECT_EQ(row.integerIfAny(4), std::optional<std::int64_t>(0));
  for (int notInteger : {0, 2, 5, 6, 7}) EXPECT_EQ(row.integerIfAny(notInteger), std::nullopt) << notInteger;
  EXPECT_THROW(row.getOptionalText(8), std::out_of_range);
  EXPECT_THROW(row.integerIfAny(8), std::out_of_range);
}

TEST_F(StatementTest, ColumnReaderFollowsTheRowsAndReleasesTheConnection) {
  db.execute("INSERT INTO t (id, label) VALUES (1, 'a'), (2, 'b')");
  Statement select = db.prepare("SELECT id, label FROM t ORDER BY id");
  std::vector<std::string> seen;
  while (select.step()) {
    const Statement::ColumnReader row(select);
    seen.push_back(std::to_string(row.getInt(0)) + std::string(row.getText(1)));
  }
  EXPECT_THAT(seen, ElementsAre("1a", "2b"));
  // A reader thrown out of still hands the connection back.
  ASSERT_TRUE(select.step());
  try {
    const Statement::ColumnReader row(select);
    row.getText(0);
  } catch (const std::bad_variant_access&) {
  }
  select.reset();
  db.execute("INSERT INTO t (id, label) VALUES (3, 'c')");
  EXPECT_EQ(db.query("SELECT * FROM t").size(), 3u);
}

}  // namespace
}  // namespace qv::sqlite
