#include "crdt/sql_util.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "crdt/statement_rewriter.h"
#include "sql/parser.h"
#include "sql/printer.h"

namespace qv::crdt {
namespace {

struct PostgresCase {
  friend void PrintTo(const PostgresCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  std::string sql;
  bool uses;
  std::string normalized;
};

class CrdtRewritePostgresPlaceholderTest : public ::testing::TestWithParam<PostgresCase> {};

TEST_P(CrdtRewritePostgresPlaceholderTest, FindsAndNormalizesDollarPlaceholdersInCodeOnly) {
  const PostgresCase& c = GetParam();
  EXPECT_EQ(SqlUtil::usesPostgresPlaceholders(c.sql), c.uses);
  EXPECT_EQ(SqlUtil::normalizePostgresPlaceholders(c.sql), c.normalized);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrdtRewritePostgresPlaceholderTest,
    ::testing::Values(
        PostgresCase{"DollarDigits", "SELECT * FROM t WHERE a = $1 AND b = $12", true,
                     "SELECT * FROM t WHERE a = ?1 AND b = ?12"},
        PostgresCase{"AtStartOfText", "$1", true, "?1"},
        PostgresCase{"BackslashBefore", "SELECT \\$1", false, "SELECT \\$1"},
        PostgresCase{"DollarName", "SELECT $name, $", false, "SELECT $name, $"},
        PostgresCase{"PartOfName", "SELECT a$1 FROM t", false, "SELECT a$1 FROM t"},
        PostgresCase{"InsideStringLiteral", "SELECT 'costs $5' WHERE a = $1", true,
                     "SELECT 'costs $5' WHERE a = ?1"},
        PostgresCase{"OnlyInsideLiterals", "SELECT 'it''s $5', \"col$1\", [x $2], `y $3`", false,
                     "SELECT 'it''s $5', \"col$1\", [x $2], `y $3`"},
        PostgresCase{"InsideComments", "SELECT 1 -- $1\n/* $2 */ + $3", true, "SELECT 1 -- $1\n/* $2 */ + ?3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CrdtRewriteSqlUtilTest, DenormalizeTurnsNumberedPlaceholdersOfCodeIntoDollar) {
  EXPECT_EQ(SqlUtil::denormalizePostgresPlaceholders("UPDATE t SET a = ?3, b = 'x ?4', c = ? WHERE d = ?1"),
            "UPDATE t SET a = $3, b = 'x ?4', c = ? WHERE d = $1");
}

struct NumberingCase {
  friend void PrintTo(const NumberingCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  std::string sql;
  std::string numbered;
};

class CrdtRewriteNumberingTest : public ::testing::TestWithParam<NumberingCase> {};

TEST_P(CrdtRewriteNumberingTest, NumbersBarePlaceholdersByPositionInText) {
  const NumberingCase& c = GetParam();
  EXPECT_EQ(SqlUtil::transformAutomaticExplicitSql(c.sql), c.numbered);
}

TEST_P(CrdtRewriteNumberingTest, NumbersTheTreeTheSameWay) {
  const NumberingCase& c = GetParam();
  auto statement = sql::parseStatement(c.sql);
  SqlUtil::transformAutomaticExplicit(*statement);
  EXPECT_EQ(sql::printStatement(*statement), sql::printStatement(*sql::parseStatement(c.numbered)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CrdtRewriteNumberingTest,
    ::testing::Values(
        NumberingCase{"BarePlaceholders", "SELECT * FROM t WHERE a = ? AND b = ?",
                      "SELECT * FROM t WHERE a = ?1 AND b = ?2"},
        // A bare "?" takes its position, not SQLite's "highest so far plus one".
        NumberingCase{"MixedWithNumbered", "INSERT INTO t (a, b, c) VALUES (?, ?5, ?)",
                      "INSERT INTO t (a, b, c) VALUES (?1, ?5, ?3)"},
        NumberingCase{"NamedParametersAreNotCounted", "SELECT :a, ?, @b, ?", "SELECT :a, ?1, @b, ?2"},
        NumberingCase{"SubqueriesInTextOrder",
                      "SELECT (SELECT ? FROM u), x FROM t WHERE y IN (SELECT ? FROM v) AND z = ?",
                      "SELECT (SELECT ?1 FROM u), x FROM t WHERE y IN (SELECT ?2 FROM v) AND z = ?3"},
        // "LIMIT a, b" means LIMIT b OFFSET a; the first "?" is still the first argument.
        NumberingCase{"LimitCommaForm", "SELECT * FROM t LIMIT ?, ?", "SELECT * FROM t LIMIT ?1, ?2"},
        NumberingCase{"QuestionMarksInLiteralsStay", "SELECT '?', ? -- ?\n", "SELECT '?', ?1 -- ?\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CrdtRewriteSqlUtilTest, TextThatIsNotOneStatementIsLeftUnchanged) {
  for (const std::string sql : {"SELEC ? FROM t", "SELECT ?; SELECT ?", "SELECT 'unterminated ?"}) {
    EXPECT_EQ(SqlUtil::transformAutomaticExplicitSql(sql), sql);
  }
}

TEST(CrdtRewriteSqlUtilTest, TreeNumberingAnswersHighestNumber) {
  auto statement = sql::parseStatement("SELECT ?, ?7, ?, :name");
  EXPECT_EQ(SqlUtil::transformAutomaticExplicit(*statement), 7);
  auto none = sql::parseStatement("SELECT 1");
  EXPECT_EQ(SqlUtil::transformAutomaticExplicit(*none), 0);
}

TEST(CrdtRewriteSqlUtilTest, QueryTextKeepsDollarFormAndNumbersBarePlaceholders) {
  EXPECT_EQ(prepareQueryText("SELECT * FROM t WHERE a = $1 AND b = ? AND c = 'x?'"),
            "SELECT * FROM t WHERE a = $1 AND b = $2 AND c = 'x?'");
  EXPECT_EQ(prepareQueryText("SELECT * FROM t WHERE a = ?"), "SELECT * FROM t WHERE a = ?1");
}

TEST(CrdtRewriteSqlUtilTest, QuoteIdentifierDoublesInnerQuotes) {
  EXPECT_EQ(SqlUtil::quoteIdentifier("epochs"), "\"epochs\"");
  EXPECT_EQ(SqlUtil::quoteIdentifier("a\"b"), "\"a\"\"b\"");
}

}  // namespace
}  // namespace qv::crdt
