// Differential check of the parser and printer against SQLite itself: a
// generated expression is run as written and as printed back, on the same
// small table, and the two results must be the same values of the same
// types (or both fail). A round trip alone cannot show a printing that
// reads back the same in our parser but means something else to SQLite.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sql/parser.h"
#include "sql/printer.h"
#include "sql/sqlite/connection.h"

namespace qv::sql {
namespace {

// What one statement gave: every value of every row, typed, or its error.
struct Outcome {
  bool failed = false;
  std::vector<std::string> values;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::string describe(const Outcome& outcome) {
  if (outcome.failed) return "error";
  std::string text;
  for (const std::string& value : outcome.values) text += value + " ";
  return text;
}

class ExpressionGenerator {
 public:
  explicit ExpressionGenerator(unsigned seed) : random_(seed) {}

  std::string expression(int depth = 0) {
    if (depth >= kMaxDepth || chance(25)) return atom();
    const int d = depth + 1;
    switch (pick(16)) {
      case 0: return unaryOperator() + expression(d);
      case 1:
      case 2:
      case 3: return expression(d) + " " + binaryOperator() + " " + expression(d);
      case 4: return expression(d) + " COLLATE " + oneOf({"NOCASE", "BINARY", "RTRIM"});
      case 5: {
        std::string like = expression(d) + notWord() + oneOf({" LIKE ", " GLOB "}) + expression(d);
        if (chance(60)) like += " ESCAPE " + (chance(60) ? oneOf({"'!'", "'x'", "'%'"}) : expression(d));
        return like;
      }
      case 6: return expression(d) + notWord() + " BETWEEN " + expression(d) + " AND " + expression(d);
      case 7:
        return expression(d) + notWord() + " IN " +
               (chance(50) ? "(" + expression(d) + ", " + expression(d) + ")" : "(SELECT a FROM t)");
      case 8: return expression(d) + oneOf({" ISNULL", " NOTNULL", " NOT NULL", " IS NULL", " IS NOT NULL"});
      case 9: return caseExpression(d);
      case 10:
        return oneOf({"(SELECT max(a) FROM t WHERE ", "EXISTS (SELECT 1 FROM t WHERE ", "(SELECT count(*) FROM t WHERE "}) +
               expression(d) + ")";
      case 11: return "CAST(" + expression(d) + " AS " + oneOf({"INTEGER", "TEXT", "REAL", "NUMERIC", "BLOB"}) + ")";
      case 12: return oneOf({"abs(", "length(", "typeof(", "quote("}) + expression(d) + ")";
      case 13: return oneOf({"coalesce(", "ifnull(", "nullif(", "max(", "min("}) + expression(d) + ", " + expression(d) + ")";
      default: return "(" + expression(d) + ")";
    }
  }

 private:
  static constexpr int kMaxDepth = 4;

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  std::string oneOf(std::initializer_list<const char*> choices) { return *(choices.begin() + pick(choices.size())); }
  std::string notWord() { return chance(30) ? " NOT" : ""; }

  std::string atom() {
    return oneOf({"a", "b", "c", "d", "t.a", "0", "1", "2", "7", "1.5", "0.25", "'x'", "'a%'", "'!'", "'1'", "''",
                  "NULL", "X'41'", "TRUE", "FALSE", "\"b\""});
  }

  std::string unaryOperator() { return oneOf({"-", "+", "~", "NOT ", "- ", "-+"}); }

  std::string binaryOperator() {
    return oneOf({"||", "*", "/", "%", "+", "-", "<<", ">>", "&", "|", "<", "<=", ">", ">=", "=", "==", "!=", "<>",
                  "IS", "IS NOT", "IS DISTINCT FROM", "IS NOT DISTINCT FROM", "AND", "OR", "->>"});
  }

  std::string caseExpression(int d) {
    std::string text = "CASE";
    if (chance(50)) text += " " + expression(d);
    const std::size_t whens = 1 + pick(2);
    for (std::size_t i = 0; i < whens; ++i) text += " WHEN " + expression(d) + " THEN " + expression(d);
    if (chance(50)) text += " ELSE " + expression(d);
    return text + " END";
  }

  std::mt19937 random_;
};

class SqlDifferential : public ::testing::Test {
 protected:
  SqlDifferential() : db_(sqlite::Connection::openInMemory()) {
    db_.executeScript(
        "CREATE TABLE t (a INTEGER, b TEXT, c REAL, d);"
        "INSERT INTO t VALUES (1, 'x', 1.5, NULL), (2, 'a%', -0.25, 'X'), (NULL, '!', NULL, 3),"
        " (0, '', 2.0, X'41'), (-7, 'X!x', 0.0, '{\"k\":1}');");
  }

  Outcome run(const std::string& sql) {
    Outcome outcome;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_.raw(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      sqlite3_finalize(statement);
      return Outcome{true, {}};
    }
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(statement); ++i) outcome.values.push_back(valueAt(statement, i));
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) return Outcome{true, {}};
    return outcome;
  }

  static std::string valueAt(sqlite3_stmt* statement, int i) {
    switch (sqlite3_column_type(statement, i)) {
      case SQLITE_INTEGER: return "i:" + std::to_string(sqlite3_column_int64(statement, i));
      case SQLITE_FLOAT: {
        const double value = sqlite3_column_double(statement, i);
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        return "f:" + std::to_string(bits);
      }
      case SQLITE_NULL: return "null";
      default: {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, i));
        const std::string kind = sqlite3_column_type(statement, i) == SQLITE_TEXT ? "s:" : "b:";
        return kind + std::string(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, i)));
      }
    }
  }

  sqlite::Connection db_;
};

TEST_F(SqlDifferential, PrintedExpressionsMeanWhatSqliteReadsInTheOriginal) {
  ExpressionGenerator generator(20240305);
  constexpr int kExpressions = 5000;
  int evaluated = 0;
  for (int i = 0; i < kExpressions; ++i) {
    const std::string expression = generator.expression();
    const std::string sql = "SELECT " + expression + " FROM t WHERE " + expression + " OR 1 ORDER BY rowid";
    const Outcome original = run(sql);
    if (original.failed) continue;
    ++evaluated;
    std::string printed;
    try {
      printed = printStatement(*parseStatement(sql));
    } catch (const SqlParseError& e) {
      ADD_FAILURE() << "SQLite runs what the parser refuses: " << sql << "\n" << e.what();
      continue;
    }
    const Outcome reprinted = run(printed);
    EXPECT_EQ(original, reprinted) << "original: " << sql << "\nprinted:  " << printed << "\n"
                                   << describe(original) << "\n" << describe(reprinted);
  }
  // Most generated expressions must run, or the check proves little.
  RecordProperty("evaluated", evaluated);
  EXPECT_GT(evaluated, kExpressions / 2);
}

// The cases that once differed, kept by name.
TEST_F(SqlDifferential, EscapeOperandBindsLikeSqlite) {
  for (const std::string sql : {"SELECT b LIKE 'a' ESCAPE '!' < 1 FROM t ORDER BY rowid",
                                "SELECT b LIKE 'X!x' ESCAPE '!' = 0 FROM t ORDER BY rowid",
                                "SELECT b NOT LIKE 'a' ESCAPE '!' || '' FROM t ORDER BY rowid"}) {
    const std::string printed = printStatement(*parseStatement(sql));
    EXPECT_EQ(run(sql), run(printed)) << sql << "\n" << printed;
  }
}

}  // namespace
}  // namespace qv::sql
