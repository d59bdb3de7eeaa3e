#include "sql/printer.h"

#include <gtest/gtest.h>

#include "sql/parser.h"

namespace qv::sql {
namespace {

Expr column(std::string name) { return ColumnRef{std::nullopt, std::nullopt, Identifier{std::move(name), false}}; }
Expr integer(std::string digits) { return Literal{LiteralKind::Integer, std::move(digits)}; }
Expr binary(BinaryOp op, Expr left, Expr right) { return Binary{op, std::move(left), std::move(right)}; }

Expr placeholder(PlaceholderKind kind, std::int64_t number = 0, std::string name = "") {
  Placeholder p;
  p.kind = kind;
  p.number = number;
  p.name = std::move(name);
  return p;
}

Expr call(std::string name, std::vector<Expr> args, bool distinct = false, bool star = false) {
  FunctionCall f;
  f.name = Identifier{std::move(name), false};
  f.args = std::move(args);
  f.distinct = distinct;
  f.star = star;
  return f;
}

TEST(SqlPrinter, QuotesIdentifiersAndStringsByDoublingTheirQuotes) {
  EXPECT_EQ(quoteIdentifier("epochs"), "\"epochs\"");
  EXPECT_EQ(quoteIdentifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quoteIdentifier(""), "\"\"");
  EXPECT_EQ(quoteString("it's"), "'it''s'");
  EXPECT_EQ(quoteString("''"), "''''''");
}

TEST(SqlPrinter, TellsPlainNamesFromNamesThatNeedQuotes) {
  for (const char* plain : {"epochs", "is_deleted", "_x1", "Node_ID"}) EXPECT_TRUE(isPlainIdentifier(plain)) << plain;
  for (const char* quoted : {"", "1a", "a b", "a-b", "a\"b", "select", "KEY", "end", "true", "été"}) {
    EXPECT_FALSE(isPlainIdentifier(quoted)) << quoted;
  }
}

struct BuiltCase {
  const char* name;
  Expr expr;
  const char* printed;
};

void PrintTo(const BuiltCase& c, std::ostream* os) { *os << c.name; }

class PrintBuiltExpression : public ::testing::TestWithParam<BuiltCase> {};

// Trees built by code (as the rewriting builds them) carry no parentheses of
// their own; the printer must add those that the meaning needs.
TEST_P(PrintBuiltExpression, AddsTheParenthesesTheMeaningNeeds) {
  const BuiltCase& c = GetParam();
  EXPECT_EQ(printExpr(c.expr), c.printed);
  EXPECT_EQ(parseExpression(c.printed), c.expr);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, PrintBuiltExpression,
    ::testing::Values(
        BuiltCase{"OrInsideAnd",
                  binary(BinaryOp::And, binary(BinaryOp::Or, column("a"), column("b")),
                         binary(BinaryOp::Or, binary(BinaryOp::Eq, column("c"), integer("0")),
                                binary(BinaryOp::Is, column("c"), Literal{LiteralKind::Null, ""}))),
                  "(a OR b) AND (c = 0 OR c IS NULL)"},
        BuiltCase{"RightNestedSubtraction", binary(BinaryOp::Sub, column("a"), binary(BinaryOp::Sub, column("b"), column("c"))),
                  "a - (b - c)"},
        BuiltCase{"LeftNestedSubtraction", binary(BinaryOp::Sub, binary(BinaryOp::Sub, column("a"), column("b")), column("c")),
                  "a - b - c"},
        BuiltCase{"SumTimesValue", binary(BinaryOp::Mul, binary(BinaryOp::Add, column("a"), column("b")), column("c")),
                  "(a + b) * c"},
        BuiltCase{"DoubleNegation", Unary{UnaryOp::Negate, Expr(Unary{UnaryOp::Negate, integer("1")})}, "- -1"},
        BuiltCase{"NegatedSum", Unary{UnaryOp::Negate, binary(BinaryOp::Add, column("a"), column("b"))}, "-(a + b)"},
        BuiltCase{"NotOfComparison", Unary{UnaryOp::Not, binary(BinaryOp::Eq, column("a"), column("b"))}, "NOT a = b"},
        BuiltCase{"ComparisonWithNot", binary(BinaryOp::Eq, column("a"), Unary{UnaryOp::Not, column("b")}), "a = (NOT b)"},
        BuiltCase{"CollateOfConcat", Collate{binary(BinaryOp::Concat, column("a"), column("b")), Identifier{"nocase", false}},
                  "(a || b) COLLATE nocase"},
        BuiltCase{"NullTestOfSum", NullTest{true, binary(BinaryOp::Add, column("a"), integer("1"))}, "a + 1 NOTNULL"},
        BuiltCase{"BetweenOfEquality", Between{false, binary(BinaryOp::Eq, column("a"), column("b")),
                                               binary(BinaryOp::Eq, column("c"), column("d")), integer("1")},
                  "a = b BETWEEN (c = d) AND 1"},
        BuiltCase{"LikeOfAnd", Like{LikeOp::Like, true, binary(BinaryOp::And, column("a"), column("b")), column("c"), {}},
                  "(a AND b) NOT LIKE c"},
        BuiltCase{"ExcludedColumn",
                  binary(BinaryOp::Eq, column("hlc"),
                         ColumnRef{std::nullopt, Identifier{"excluded", false}, Identifier{"hlc", false}}),
                  "hlc = excluded.hlc"},
        BuiltCase{"NamesThatNeedQuotes",
                  binary(BinaryOp::Eq, ColumnRef{std::nullopt, Identifier{"my table", false}, Identifier{"end", false}},
                         Literal{LiteralKind::String, "it's"}),
                  "\"my table\".\"end\" = 'it''s'"},
        BuiltCase{"Placeholders", Row{{placeholder(PlaceholderKind::Anonymous), placeholder(PlaceholderKind::Numbered, 7),
                                      placeholder(PlaceholderKind::Colon, 0, "n"), placeholder(PlaceholderKind::At, 0, "a"),
                                      placeholder(PlaceholderKind::Dollar, 0, "1")}},
                  "(?, ?7, :n, @a, $1)"},
        BuiltCase{"FunctionNames",
                  Row{{call("replace", {column("a"), column("b"), column("c")}), call("count", {}, false, true),
                       call("my fn", {column("a")}, true)}},
                  "(replace(a, b, c), count(*), \"my fn\"(DISTINCT a))"}),
    [](const auto& info) { return std::string(info.param.name); });

struct NormalizedCase {
  const char* written;
  const char* printed;
};

class PrintParsedStatement : public ::testing::TestWithParam<NormalizedCase> {};

// Also covers what SQLite cannot prepare outside its context (RAISE outside a
// trigger, MATCH without full-text search), so these print and re-read here.
TEST_P(PrintParsedStatement, WritesOneSpellingOfEachConstruct) {
  const std::unique_ptr<Statement> statement = parseStatement(GetParam().written);
  const std::string printed = printStatement(*statement);
  EXPECT_EQ(printed, GetParam().printed);
  EXPECT_EQ(*parseStatement(printed), *statement);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, PrintParsedStatement,
    ::testing::Values(
        NormalizedCase{"select a from t where b == 1 and c <> 2", "SELECT a FROM t WHERE b = 1 AND c != 2"},
        NormalizedCase{"SELECT a FROM t LIMIT 5,10", "SELECT a FROM t LIMIT 5, 10"},
        NormalizedCase{"SELECT * FROM a INNER JOIN b ON 1 LEFT OUTER JOIN c USING(x)",
                       "SELECT * FROM a JOIN b ON 1 LEFT JOIN c USING (x)"},
        NormalizedCase{"SELECT [a b], `c`, \"d\", e x FROM t", "SELECT \"a b\", \"c\", \"d\", e AS x FROM t"},
        NormalizedCase{"SELECT x'ab', 'a''b', (1), ((2 + 3)) * 4", "SELECT X'ab', 'a''b', (1), (2 + 3) * 4"},
        NormalizedCase{"  SELECT /* c */ 1 -- d\n;", "SELECT 1"},
        NormalizedCase{"END TRANSACTION", "COMMIT"},
        NormalizedCase{"BEGIN DEFERRED TRANSACTION", "BEGIN DEFERRED"},
        NormalizedCase{"ROLLBACK TRANSACTION TO sp", "ROLLBACK TO SAVEPOINT sp"},
        NormalizedCase{"RELEASE SAVEPOINT sp", "RELEASE sp"},
        NormalizedCase{"PRAGMA journal_mode=WAL;", "PRAGMA journal_mode = WAL"},
        NormalizedCase{"ALTER TABLE t ADD c TEXT", "ALTER TABLE t ADD COLUMN c TEXT"},
        NormalizedCase{"CREATE TABLE t (a TEXT DEFAULT abc, b DEFAULT (1 + 2), c DEFAULT -1) STRICT, WITHOUT ROWID",
                       "CREATE TABLE t (a TEXT DEFAULT 'abc', b DEFAULT (1 + 2), c DEFAULT -1) WITHOUT ROWID, STRICT"},
        NormalizedCase{"CREATE TEMPORARY TABLE t (a PRIMARY KEY, CHECK (a > 0) UNIQUE (a))",
                       "CREATE TEMP TABLE t (a PRIMARY KEY, CHECK (a > 0), UNIQUE (a))"},
        NormalizedCase{"INSERT INTO t(a,b) VALUES(?,?)", "INSERT INTO t (a, b) VALUES (?, ?)"},
        NormalizedCase{"SELECT a NOT NULL, b ISNULL FROM t", "SELECT a NOTNULL, b ISNULL FROM t"},
        NormalizedCase{"SELECT a regexp b, c not match d", "SELECT a REGEXP b, c NOT MATCH d"},
        NormalizedCase{"SELECT raise(ignore), raise(rollback, 'x'), raise(fail, 'y')",
                       "SELECT RAISE(IGNORE), RAISE(ROLLBACK, 'x'), RAISE(FAIL, 'y')"},
        NormalizedCase{"DETACH DATABASE other", "DETACH other"},
        NormalizedCase{"SELECT count(*) FILTER (WHERE a) OVER w FROM t WINDOW w AS (w0 ORDER BY a)",
                       "SELECT count(*) FILTER (WHERE a) OVER w FROM t WINDOW w AS (w0 ORDER BY a)"}));

TEST(SqlPrinter, PrintsAStatementBuiltByCode) {
  Update update;
  update.table.name = Identifier{"epochs", false};
  update.set.push_back(SetClause{{Identifier{"is_deleted", false}}, placeholder(PlaceholderKind::Numbered, 2)});
  update.set.push_back(SetClause{{Identifier{"hlc", false}}, placeholder(PlaceholderKind::Numbered, 3)});
  update.where = binary(BinaryOp::Eq, column("id"), placeholder(PlaceholderKind::Numbered, 1));
  EXPECT_EQ(printStatement(update), "UPDATE epochs SET is_deleted = ?2, hlc = ?3 WHERE id = ?1");
}

}  // namespace
}  // namespace qv::sql
