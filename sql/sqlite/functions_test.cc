// SQL functions and collations registered on a Connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "sql/sqlite/connection.h"

namespace qv::sqlite {
namespace {

using ::testing::ElementsAre;
using namespace std::string_literals;

std::vector<std::string> column(const Rows& rows, std::string_view name) {
  std::vector<std::string> values;
  for (const Row& row : rows) values.push_back(row.getText(name));
  return values;
}

TEST(FunctionsTest, RegisteredFunctionSeesAndAnswersEveryType) {
  Connection db = Connection::openInMemory();
  db.registerFunction("echo_type", 1, true, [](std::span<const Value> args) -> Value {
    return std::visit([](const auto& v) -> Value {
      using T = std::decay_t<decltype(v)>;
      if constexpr (std::is_same_v<T, std::monostate>) return "null"s;
      else if constexpr (std::is_same_v<T, std::int64_t>) return v + 1;
      else if constexpr (std::is_same_v<T, double>) return v * 2;
      else if constexpr (std::is_same_v<T, std::string>) return Blob(v.begin(), v.end());
      else return std::string(v.begin(), v.end());
    }, args[0]);
  });
  Row row = *db.queryOne(
      "SELECT echo_type(NULL) AS a, echo_type(1) AS b, echo_type(1.5) AS c, "
      "echo_type('x') AS d, echo_type(x'79') AS e");
  EXPECT_THAT(row.values(), ElementsAre(Value("null"s), Value(std::int64_t{2}), Value(3.0),
                                        Value(Blob{'x'}), Value("y"s)));
}

TEST(FunctionsTest, VariadicFunctionTakesAnyCount) {
  Connection db = Connection::openInMemory();
  db.registerFunction("count_args", -1, true, [](std::span<const Value> args) -> Value {
    return static_cast<std::int64_t>(args.size());
  });
  EXPECT_EQ(db.queryOne("SELECT count_args() AS n")->getInt("n"), 0);
  EXPECT_EQ(db.queryOne("SELECT count_args(1, 2, 3) AS n")->getInt("n"), 3);
}

TEST(FunctionsTest, ThrowingFunctionFailsTheStatementWithItsMessage) {
  Connection db = Connection::openInMemory();
  db.registerFunction("refuse", 0, true, [](std::span<const Value>) -> Value {
    throw std::runtime_error("Refused by the callback.");
  });
  try {
    db.query("SELECT refuse()");
    FAIL() << "the failure was lost";
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), "Refused by the callback.");
  }
}

TEST(FunctionsTest, OnlyDeterministicFunctionsMayIndex) {
  Connection db = Connection::openInMemory();
  auto lower = [](std::span<const Value> args) -> Value { return args[0]; };
  db.registerFunction("stable", 1, true, lower);
  db.registerFunction("unstable", 1, false, lower);
  db.execute("CREATE TABLE t (x TEXT)");
  db.execute("CREATE INDEX by_stable ON t (stable(x))");
  EXPECT_THROW(db.execute("CREATE INDEX by_unstable ON t (unstable(x))"), SqliteError);
}

TEST(FunctionsTest, CollationOrdersAndComparesText) {
  Connection db = Connection::openInMemory();
  // Orders by length first, a shape plain text order cannot give.
  db.registerCollation("by_length", [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
  });
  db.execute("CREATE TABLE t (x TEXT)");
  db.execute("INSERT INTO t VALUES ('ccc'), ('a'), ('bb'), ('aa')");
  EXPECT_THAT(column(db.query("SELECT x FROM t ORDER BY x COLLATE by_length"), "x"),
              ElementsAre("a", "aa", "bb", "ccc"));
  EXPECT_THAT(column(db.query("SELECT x FROM t WHERE x > 'zz' COLLATE by_length"), "x"),
              ElementsAre("ccc"));
  EXPECT_EQ(db.queryOne("SELECT max(x COLLATE by_length) AS m FROM t")->getText("m"), "ccc");
}

TEST(FunctionsTest, LaterRegistrationReplacesTheEarlierOne) {
  Connection db = Connection::openInMemory();
  db.registerFunction("answer", 0, true, [](std::span<const Value>) -> Value { return 1; });
  db.registerFunction("answer", 0, true, [](std::span<const Value>) -> Value { return 2; });
  EXPECT_EQ(db.queryOne("SELECT answer() AS a")->getInt("a"), 2);
}

}  // namespace
}  // namespace qv::sqlite
