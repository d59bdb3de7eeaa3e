// Random token soups and mutations of the corpus. The parser either reads a
// text, and then its printing round-trips (and SQLite prepares the printing
// whenever it prepares the text), or it refuses it with SqlParseError. It
// never crashes, loops or throws anything else.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "sql/sql_test_support.h"

namespace qv::sql {
namespace {

const std::vector<std::string> kVocabulary = {
    "SELECT", "FROM", "WHERE", "INSERT", "INTO", "VALUES", "UPDATE", "SET", "DELETE", "CREATE", "TABLE", "INDEX",
    "DROP", "ALTER", "WITH", "RECURSIVE", "AS", "ON", "CONFLICT", "DO", "NOTHING", "RETURNING", "JOIN", "LEFT",
    "NATURAL", "CROSS", "USING", "UNION", "ALL", "EXCEPT", "INTERSECT", "ORDER", "BY", "GROUP", "HAVING", "LIMIT",
    "OFFSET", "AND", "OR", "NOT", "IS", "IN", "LIKE", "GLOB", "ESCAPE", "BETWEEN", "CASE", "WHEN", "THEN", "ELSE",
    "END", "CAST", "COLLATE", "EXISTS", "NULL", "TRUE", "DEFAULT", "PRIMARY", "KEY", "UNIQUE", "CHECK",
    "REFERENCES", "WITHOUT", "ROWID", "STRICT", "OVER", "PARTITION", "FILTER", "WINDOW", "ROWS", "PRECEDING",
    "DISTINCT", "PRAGMA", "BEGIN", "COMMIT", "ROLLBACK", "SAVEPOINT", "RAISE", "ISNULL", "NOTNULL",
    "(", ")", ",", ";", ".", "*", "+", "-", "/", "%", "||", "->", "->>", "<", "<=", ">", "=", "==", "!=", "<>",
    "<<", ">>", "&", "|", "~", "?", "?1", "?32767", ":a", "@b", "$c", "$1", "'s'", "'it''s'", "\"q\"", "[b]", "`c`",
    "X'AB'", "x'A'", "1", "1.5", ".5", "1e", "0x1F", "a", "t", "epochs", "id", "key", "value", "--", "/*", "*/",
    "'", "\"", "[", "`", "\n", "#", "!", "\xC3\xA9", "",
};

struct Outcome {
  int parsed = 0;
  int refused = 0;
};

class SqlFuzz : public ::testing::Test {
 protected:
  void check(const std::string& sql) {
    try {
      std::unique_ptr<Statement> statement = parseStatement(sql);
      ++outcome_.parsed;
      std::string printed;
      const std::string failure = testing::roundTripFailure(sql, &printed);
      if (!failure.empty()) {
        ADD_FAILURE() << "input: " << sql << "\n" << failure;
        return;
      }
      if (db_.prepareError(sql).empty()) {
        EXPECT_EQ(db_.prepareError(printed), "") << "input: " << sql << "\nprinted: " << printed;
      }
    } catch (const SqlParseError&) {
      ++outcome_.refused;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "input: " << sql << "\nthrew " << e.what();
    }
  }

  bool outOfTime() const { return std::chrono::steady_clock::now() > deadline_; }

  const std::string& token() { return kVocabulary[pick(kVocabulary.size())]; }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  std::mt19937 random_{20240501};
  Outcome outcome_;
  testing::SchemaDatabase db_;
  // A slow machine runs fewer cases rather than failing.
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(20);
};

TEST_F(SqlFuzz, TokenSoupsParseOrFailWithAParseError) {
  for (int i = 0; i < 20000 && !outOfTime(); ++i) {
    std::string sql;
    const std::size_t length = 1 + pick(24);
    for (std::size_t j = 0; j < length; ++j) {
      sql += token();
      if (pick(4) != 0) sql += ' ';
    }
    check(sql);
  }
  EXPECT_GT(outcome_.refused, 0);
}

TEST_F(SqlFuzz, MutatedStatementsParseOrFailWithAParseError) {
  const std::vector<std::string> corpus = testing::corpusStatements();
  for (int round = 0; round < 200 && !outOfTime(); ++round) {
    for (const std::string& original : corpus) {
      std::string sql = original;
      const std::size_t mutations = 1 + pick(3);
      for (std::size_t m = 0; m < mutations; ++m) {
        const std::size_t at = pick(sql.size() + 1);
        switch (pick(5)) {
          case 0: sql.insert(at, " " + token() + " "); break;
          case 1: sql.erase(at, 1 + pick(8)); break;
          case 2: sql.insert(at, sql.substr(pick(sql.size() + 1), pick(16))); break;
          case 3: sql.resize(at); break;
          default:
            if (at < sql.size()) sql[at] = static_cast<char>(pick(256));
            break;
        }
      }
      check(sql);
    }
  }
  // The mutations must reach both outcomes for the test to mean anything.
  EXPECT_GT(outcome_.parsed, 1000);
  EXPECT_GT(outcome_.refused, 1000);
}

}  // namespace
}  // namespace qv::sql
