#include "sql/sqlite/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "sql/sqlite/sqlite_test_support.h"

namespace qv::sqlite {
namespace {

using ::testing::ElementsAre;
using namespace std::string_literals;

struct ValueCase {
  std::string name;
  Value value;
  std::string storedType;
};

class ValueRoundTrip : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueRoundTrip, ValueReadsBackWithItsOwnType) {
  test::ScratchDir dir;
  {
    Connection db = Connection::open(dir.file("values.db"));
    db.execute("CREATE TABLE t (v)");
    db.execute("INSERT INTO t (v) VALUES (?)", {GetParam().value});
  }
  // Through a reopened file, so nothing is served from memory.
  Connection db = Connection::open(dir.file("values.db"));
  Row row = *db.queryOne("SELECT v, typeof(v) AS type FROM t");
  EXPECT_EQ(row["v"], GetParam().value);
  EXPECT_EQ(row.getText("type"), GetParam().storedType);
}

INSTANTIATE_TEST_SUITE_P(
    EveryType, ValueRoundTrip,
    ::testing::Values(
        ValueCase{"Null", std::monostate{}, "null"},
        ValueCase{"Integer", std::int64_t{42}, "integer"},
        ValueCase{"IntegerMax", std::numeric_limits<std::int64_t>::max(), "integer"},
        ValueCase{"IntegerMin", std::numeric_limits<std::int64_t>::min(), "integer"},
        ValueCase{"WholeReal", 1.0, "real"},
        ValueCase{"Real", -0.125, "real"},
        ValueCase{"Text", "Zeit für Café ☕ 𝄞"s, "text"},
        ValueCase{"EmptyText", ""s, "text"},
        ValueCase{"TextWithNul", "before\0after"s, "text"},
        ValueCase{"Blob", Blob{0x00, 0xff, 0x00, 0x7f}, "blob"},
        ValueCase{"EmptyBlob", Blob{}, "blob"}),
    [](const auto& info) { return info.param.name; });

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() : db(Connection::open(dir.file("test.db"))) {
    db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT UNIQUE, size REAL)");
  }

  test::ScratchDir dir;
  Connection db;
};

TEST_F(ConnectionTest, QueryKeepsColumnOrderAndNames) {
  db.execute("INSERT INTO items (id, name, size) VALUES (?1, ?2, ?3)", {7, "a"s, 1.5});
  Rows rows = db.query("SELECT size, id, name AS label FROM items");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0].columns(), ElementsAre("size", "id", "label"));
  EXPECT_THAT(rows[0].values(), ElementsAre(Value(1.5), Value(std::int64_t{7}), Value("a"s)));
  EXPECT_EQ(rows[0].getInt("id"), 7);
  EXPECT_THROW(rows[0]["missing"], std::out_of_range);
  EXPECT_THROW(rows[0].getDouble("id"), std::bad_variant_access);
}

TEST_F(ConnectionTest, PositionalArgumentsFollowTheirNumbers) {
  // $N takes argument N even where SQLite numbers parameters by appearance.
  Row dollar = *db.queryOne("SELECT $2 AS b, $1 AS a, $2 AS again", {"first"s, "second"s});
  EXPECT_THAT(dollar.values(), ElementsAre(Value("second"s), Value("first"s), Value("second"s)));
  Row numbered = *db.queryOne("SELECT ?2 AS b, ?1 AS a, ?2 AS again", {"first"s, "second"s});
  EXPECT_THAT(numbered.values(), ElementsAre(Value("second"s), Value("first"s), Value("second"s)));
  Row plain = *db.queryOne("SELECT ?, ?", {1, 2});
  EXPECT_THAT(plain.values(), ElementsAre(Value(std::int64_t{1}), Value(std::int64_t{2})));
}

// The second and later runs of a text come from the statement cache, with
// the numbers read when it was first prepared.
TEST_F(ConnectionTest, ACachedStatementKeepsItsArgumentNumbers) {
  for (const std::string& suffix : {"1"s, "2"s, "3"s}) {
    Row row = *db.queryOne("SELECT ?2 AS b, ?1 AS a, ?2 AS again, ? AS next", {"a" + suffix, "b" + suffix, suffix});
    EXPECT_THAT(row.values(), ElementsAre(Value("b" + suffix), Value("a" + suffix), Value("b" + suffix), Value(suffix)));
  }
  Statement statement = db.prepare("SELECT ?2, ?1, ?2");
  statement.bindAll({"x"s, "y"s});
  statement.bind(2, Value("z"s));
  ASSERT_TRUE(statement.step());
  EXPECT_THAT(statement.row().values(), ElementsAre(Value("z"s), Value("x"s), Value("z"s)));
}

TEST_F(ConnectionTest, WrongArgumentsAreRefused) {
  auto codeOf = [&](const std::string& sql, const Args& args) {
    try {
      db.query(sql, args);
    } catch (const SqliteError& e) {
      return e.primaryCode();
    }
    return SQLITE_OK;
  };
  EXPECT_EQ(codeOf("SELECT ?1, ?2", {1}), SQLITE_RANGE);
  EXPECT_EQ(codeOf("SELECT ?1", {1, 2}), SQLITE_RANGE);
  EXPECT_EQ(codeOf("SELECT :name", {1}), SQLITE_RANGE);
  EXPECT_EQ(codeOf("SELECT $0", {1}), SQLITE_RANGE);
}

TEST_F(ConnectionTest, ExecuteRunsExactlyOneStatement) {
  EXPECT_THROW(db.execute("INSERT INTO items (name) VALUES ('a'); DELETE FROM items"),
               SqliteError);
  EXPECT_TRUE(db.query("SELECT * FROM items").empty());
  // A trailing semicolon or comment is not a second statement.
  db.execute("INSERT INTO items (name) VALUES ('a'); -- done");
  db.executeScript("INSERT INTO items (name) VALUES ('b'); INSERT INTO items (name) VALUES ('c');");
  EXPECT_EQ(db.query("SELECT * FROM items").size(), 3u);
}

TEST_F(ConnectionTest, ReportsRowIdsChangesAndReturningRows) {
  db.execute("INSERT INTO items (name) VALUES ('a'), ('b')");
  EXPECT_EQ(db.lastInsertRowId(), 2);
  EXPECT_EQ(db.changes(), 2);
  Rows returned = db.query("UPDATE items SET size = 2.0 RETURNING id");
  EXPECT_EQ(returned.size(), 2u);
  EXPECT_FALSE(db.queryOne("SELECT * FROM items WHERE id = ?", {99}).has_value());
  // queryOne still completes the write behind its first row.
  db.queryOne("DELETE FROM items RETURNING id");
  EXPECT_TRUE(db.query("SELECT * FROM items").empty());
}

TEST_F(ConnectionTest, ConstraintErrorsCarryTheExtendedCode) {
  db.execute("INSERT INTO items (name) VALUES ('a')");
  try {
    db.execute("INSERT INTO items (name) VALUES ('a')");
    FAIL() << "duplicate accepted";
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.isConstraint());
    EXPECT_FALSE(e.isBusy());
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_UNIQUE);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("UNIQUE constraint failed: items.name"));
  }
  // The connection goes on working after the failure.
  db.execute("INSERT INTO items (name) VALUES ('b')");
}

TEST_F(ConnectionTest, LockedDatabaseIsBusy) {
  Connection other = Connection::open(dir.file("test.db"), {.busyTimeout = std::chrono::milliseconds(0)});
  db.transaction([&] {
    db.execute("INSERT INTO items (name) VALUES ('a')");
    try {
      other.execute("INSERT INTO items (name) VALUES ('b')");
      FAIL() << "second writer was not locked out";
    } catch (const SqliteError& e) {
      EXPECT_TRUE(e.isBusy());
    }
  });
  other.execute("INSERT INTO items (name) VALUES ('b')");
}

TEST_F(ConnectionTest, RepeatedSqlSeesSchemaChanges) {
  db.execute("INSERT INTO items (name) VALUES ('a')");
  EXPECT_EQ(db.query("SELECT * FROM items")[0].size(), 3u);
  db.execute("ALTER TABLE items ADD COLUMN extra TEXT DEFAULT 'x'");
  Row row = db.query("SELECT * FROM items")[0];
  EXPECT_THAT(row.columns(), ElementsAre("id", "name", "size", "extra"));
  EXPECT_EQ(row.getText("extra"), "x");
}

TEST_F(ConnectionTest, SameSqlMayRunInsideItself) {
  int depth = 0;
  db.registerFunction("nested", 0, false, [&](std::span<const Value>) -> Value {
    if (++depth == 1) {
      Value inner = (*db.queryOne("SELECT nested() AS v"))["v"];
      --depth;
      return std::get<std::int64_t>(inner) + 1;
    }
    --depth;
    return 1;
  });
  EXPECT_EQ(db.queryOne("SELECT nested() AS v")->getInt("v"), 2);
  EXPECT_EQ(db.queryOne("SELECT nested() AS v")->getInt("v"), 2);
}

TEST(ConnectionFileTest, FileThatIsNoDatabaseIsCorrupt) {
  test::ScratchDir dir;
  std::ofstream(dir.file("junk.db")) << std::string(8192, 'x');
  Connection db = Connection::open(dir.file("junk.db"));
  try {
    db.query("SELECT * FROM sqlite_schema");
    FAIL() << "junk read as a database";
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.isCorrupt());
  }
}

TEST(ConnectionFileTest, OpenModesAreHonoured) {
  test::ScratchDir dir;
  EXPECT_THROW(Connection::open(dir.file("absent.db"), {.mode = OpenOptions::Mode::readWrite}),
               SqliteError);
  EXPECT_FALSE(std::filesystem::exists(dir.file("absent.db")));
  {
    Connection db = Connection::open(dir.file("data.db"));
    db.execute("CREATE TABLE t (x)");
    db.execute("INSERT INTO t VALUES (1)");
  }
  Connection reader = Connection::open(dir.file("data.db"), {.mode = OpenOptions::Mode::readOnly});
  EXPECT_EQ(reader.query("SELECT x FROM t").size(), 1u);
  try {
    reader.execute("INSERT INTO t VALUES (2)");
    FAIL() << "read-only connection wrote";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.primaryCode(), SQLITE_READONLY);
  }
}

// Several databases stay open for the program's life, most holding a few
// small tables: a connection takes page memory for the pages it reads, not a
// block of page slots up front.
TEST(ConnectionFileTest, OpenConnectionsHoldOnlyThePagesTheyRead) {
  test::ScratchDir dir;
  {
    Connection db = Connection::open(dir.file("small.db"));
    db.execute("CREATE TABLE t (x)");
    db.execute("INSERT INTO t VALUES (1)");
  }
  const sqlite3_int64 before = sqlite3_memory_used();
  std::vector<Connection> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(Connection::open(dir.file("small.db")));
    EXPECT_EQ(open.back().query("SELECT x FROM t").size(), 1u);
  }
  const sqlite3_int64 perConnection = (sqlite3_memory_used() - before) / 8;
  // A block of twenty 4 KiB page slots alone would be over 80 KiB.
  EXPECT_LT(perConnection, 72 * 1024) << perConnection << " bytes a connection";
}

TEST(ConnectionFileTest, InMemoryDatabasesArePrivate) {
  Connection a = Connection::openInMemory();
  Connection b = Connection::openInMemory();
  a.execute("CREATE TABLE t (x)");
  EXPECT_TRUE(a.tableExists("t"));
  EXPECT_FALSE(b.tableExists("t"));
  EXPECT_EQ(a.path(), ":memory:");
}

TEST(ConnectionClosedTest, EveryUseAfterCloseIsAnError) {
  Connection db = Connection::openInMemory();
  db.execute("CREATE TABLE t (x)");
  Statement statement = db.prepare("SELECT x FROM t");
  db.close();
  EXPECT_FALSE(db.isOpen());
  auto expectMisuse = [](auto&& action) {
    try {
      action();
      ADD_FAILURE() << "used a closed connection";
    } catch (const SqliteError& e) {
      EXPECT_TRUE(e.isMisuse()) << e.what();
    }
  };
  expectMisuse([&] { db.execute("SELECT 1"); });
  expectMisuse([&] { db.query("SELECT 1"); });
  expectMisuse([&] { db.userVersion(); });
  expectMisuse([&] { db.transaction([] {}); });
  expectMisuse([&] { db.registerCollation("c", [](auto, auto) { return 0; }); });
  expectMisuse([&] { statement.step(); });
  db.close();  // a second close is harmless
}

TEST(ConnectionClosedTest, MovedFromConnectionIsClosed) {
  Connection db = Connection::openInMemory();
  Connection moved = std::move(db);
  moved.execute("CREATE TABLE t (x)");
  EXPECT_FALSE(db.isOpen());  // NOLINT(bugprone-use-after-move)
  EXPECT_THROW(db.execute("SELECT 1"), SqliteError);
}

}  // namespace
}  // namespace qv::sqlite
