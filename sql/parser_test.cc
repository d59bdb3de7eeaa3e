#include "sql/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::sql {
namespace {

template <class T>
T parseAs(std::string_view sql) {
  std::unique_ptr<Statement> statement = parseStatement(sql);
  const T* node = statement->as<T>();
  if (!node) throw std::runtime_error("unexpected statement kind");
  return *node;
}

// ---------------------------------------------------------------------------
// Precedence: equality ignores redundant parentheses, so each expression must
// equal its explicitly grouped form.

struct GroupingCase {
  const char* written;
  const char* grouped;
};

class Grouping : public ::testing::TestWithParam<GroupingCase> {};

TEST_P(Grouping, ReadsOperatorsWithSqlitePrecedence) {
  EXPECT_EQ(parseExpression(GetParam().written), parseExpression(GetParam().grouped));
}

INSTANTIATE_TEST_SUITE_P(Operators, Grouping,
                         ::testing::Values(GroupingCase{"1 + 2 * 3", "1 + (2 * 3)"},
                                           GroupingCase{"1 - 2 - 3", "(1 - 2) - 3"},
                                           GroupingCase{"a OR b AND c", "a OR (b AND c)"},
                                           GroupingCase{"NOT a = b", "NOT (a = b)"},
                                           GroupingCase{"NOT a AND b", "(NOT a) AND b"},
                                           GroupingCase{"a < b = c", "(a < b) = c"},
                                           GroupingCase{"a = b IS NULL", "(a = b) IS NULL"},
                                           GroupingCase{"a & b + c", "a & (b + c)"},
                                           GroupingCase{"a << b < c", "(a << b) < c"},
                                           GroupingCase{"a || b * c", "(a || b) * c"},
                                           GroupingCase{"a -> b ->> c", "(a -> b) ->> c"},
                                           GroupingCase{"-a COLLATE x", "(-a) COLLATE x"},
                                           GroupingCase{"a || b COLLATE x", "a || (b COLLATE x)"},
                                           GroupingCase{"~a + b", "(~a) + b"},
                                           GroupingCase{"- a * b", "(-a) * b"},
                                           GroupingCase{"a BETWEEN 1 AND 2 AND c", "(a BETWEEN 1 AND 2) AND c"},
                                           GroupingCase{"a BETWEEN b + 1 AND c * 2", "a BETWEEN (b + 1) AND (c * 2)"},
                                           GroupingCase{"a LIKE b || c ESCAPE d OR e", "(a LIKE (b || c) ESCAPE d) OR e"},
                                           GroupingCase{"a LIKE b ESCAPE c < d", "a LIKE b ESCAPE (c < d)"},
                                           GroupingCase{"a BETWEEN b = c AND d", "a BETWEEN (b = c) AND d"},
                                           GroupingCase{"a BETWEEN b IN (1) AND d = e", "(a BETWEEN (b IN (1)) AND d) = e"},
                                           GroupingCase{"a BETWEEN b BETWEEN c AND d AND e", "a BETWEEN (b BETWEEN c AND d) AND e"},
                                           GroupingCase{"a LIKE b ESCAPE c & d", "a LIKE b ESCAPE (c & d)"},
                                           GroupingCase{"a LIKE b ESCAPE c = d", "(a LIKE b ESCAPE c) = d"},
                                           GroupingCase{"a NOT GLOB b ESCAPE c >= d AND e", "(a NOT GLOB b ESCAPE (c >= d)) AND e"},
                                           GroupingCase{"a NOT IN (1) = b", "(a NOT IN (1)) = b"},
                                           GroupingCase{"a IS NOT b = c", "(a IS NOT b) = c"},
                                           GroupingCase{"a == b <> c", "(a = b) != c"},
                                           GroupingCase{"a ISNULL AND b NOTNULL", "(a ISNULL) AND (b NOTNULL)"},
                                           GroupingCase{"NOT EXISTS (SELECT 1) OR x", "(NOT (EXISTS (SELECT 1))) OR x"}));

TEST(SqlParser, GroupingChangesTheTree) {
  EXPECT_NE(parseExpression("1 + 2 * 3"), parseExpression("(1 + 2) * 3"));
  EXPECT_NE(parseExpression("a - b - c"), parseExpression("a - (b - c)"));
}

TEST(SqlParser, ReadsEqualitySpellingsAsOneOperator) {
  EXPECT_EQ(parseExpression("a == b"), parseExpression("a = b"));
  EXPECT_EQ(parseExpression("a <> b"), parseExpression("a != b"));
}

// ---------------------------------------------------------------------------
// Literals, names and placeholders

TEST(SqlParser, KeepsLiteralsAsWrittenAndDecodesStrings) {
  const Select select = parseAs<Select>("SELECT 0x1F, 1.5e3, 'it''s', X'AbCd', NULL, TRUE, false, CURRENT_DATE");
  const std::vector<Literal> expected = {
      {LiteralKind::Integer, "0x1F"}, {LiteralKind::Real, "1.5e3"}, {LiteralKind::String, "it's"},
      {LiteralKind::Blob, "AbCd"},    {LiteralKind::Null, ""},      {LiteralKind::True, ""},
      {LiteralKind::False, ""},       {LiteralKind::CurrentDate, ""},
  };
  ASSERT_EQ(select.core.columns.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Literal* literal = select.core.columns[i].expr->as<Literal>();
    ASSERT_NE(literal, nullptr) << i;
    EXPECT_EQ(*literal, expected[i]) << i;
  }
}

TEST(SqlParser, ReadsQuotedIdentifiersInEveryQuoteStyle) {
  const Select select = parseAs<Select>("SELECT \"a \"\"b\"\"\", [c d], `e``f`, plain FROM t");
  const std::vector<Identifier> expected = {{"a \"b\"", true}, {"c d", true}, {"e`f", true}, {"plain", false}};
  ASSERT_EQ(select.core.columns.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const ColumnRef* ref = select.core.columns[i].expr->as<ColumnRef>();
    ASSERT_NE(ref, nullptr) << i;
    EXPECT_EQ(ref->column.name, expected[i].name);
    EXPECT_EQ(ref->column.quoted, expected[i].quoted);
  }
}

TEST(SqlParser, AcceptsUnreservedKeywordsAsNames) {
  const Select select = parseAs<Select>(
      "SELECT key, value, type, user, date, action, replace, end FROM t AS key WHERE key.do = 1");
  ASSERT_EQ(select.core.columns.size(), 8u);
  EXPECT_EQ(select.core.columns[0].expr->as<ColumnRef>()->column.name, "key");
  EXPECT_EQ(select.core.columns[7].expr->as<ColumnRef>()->column.name, "end");
  EXPECT_EQ(std::get<TableRef>(select.core.from->first).alias->name, "key");
}

TEST(SqlParser, RefusesReservedKeywordsAsNames) {
  EXPECT_THROW(parseStatement("SELECT select FROM t"), SqlParseError);
  EXPECT_THROW(parseStatement("CREATE TABLE t (order TEXT)"), SqlParseError);
  EXPECT_NO_THROW(parseStatement("CREATE TABLE t (\"order\" TEXT)"));
}

// Corners where SQLite reads a word or a token differently from what its
// look suggests; each text must read like its plainer twin.
TEST(SqlParser, ReadsSqliteCornersLikeSqlite) {
  const std::pair<const char*, const char*> twins[] = {
      {"SELECT ?1abc FROM t", "SELECT ?1 AS abc FROM t"},
      {"SELECT * FROM t rollback WHERE 1", "SELECT * FROM t AS rollback WHERE 1"},
      {"SELECT * FROM t window WHERE 1", "SELECT * FROM t AS window WHERE 1"},
      {"SELECT count(*) over FROM t", "SELECT count(*) AS over FROM t"},
      {"SELECT f(ALL)", "SELECT f()"},
      {"UPDATE t SET a == 1", "UPDATE t SET a = 1"},
      {"PRAGMA user_version == 5", "PRAGMA user_version = 5"},
      {"CREATE TABLE t ('a' TEXT, left INT, b 'my' type)", "CREATE TABLE t (\"a\" TEXT, \"left\" INT, b 'my' type)"},
      // A string names a table or column wherever no expression could stand.
      {"DELETE FROM 'users' WHERE id = ?", "DELETE FROM \"users\" WHERE id = ?"},
      {"DELETE FROM 'main'.'users'", "DELETE FROM \"main\".\"users\""},
      {"UPDATE 'epochs' SET 'title' = ?1, ('a', b) = (1, 2)", "UPDATE \"epochs\" SET \"title\" = ?1, (\"a\", b) = (1, 2)"},
      {"INSERT INTO 'epochs' ('id', title) VALUES (1, 'x')", "INSERT INTO \"epochs\" (\"id\", title) VALUES (1, 'x')"},
      {"REPLACE INTO 'epochs' (id) VALUES (1)", "REPLACE INTO \"epochs\" (id) VALUES (1)"},
      {"SELECT * FROM 'epochs' WHERE 'id' = 1", "SELECT * FROM \"epochs\" WHERE 'id' = 1"},
      {"WITH 'c' ('x') AS (SELECT 1) SELECT x FROM c", "WITH \"c\" (\"x\") AS (SELECT 1) SELECT x FROM c"},
      {"CREATE INDEX i ON 'epochs' (id)", "CREATE INDEX i ON \"epochs\" (id)"},
  };
  for (const auto& [written, twin] : twins) {
    SCOPED_TRACE(written);
    EXPECT_EQ(*parseStatement(written), *parseStatement(twin));
  }
}

TEST(SqlParser, ReadsColumnReferencesWithSchemaAndTable) {
  const Expr e = parseExpression("main.epochs.id");
  const ColumnRef* ref = e.as<ColumnRef>();
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ref->schema->name, "main");
  EXPECT_EQ(ref->table->name, "epochs");
  EXPECT_EQ(ref->column.name, "id");
}

struct PlaceholderSeen {
  PlaceholderKind kind;
  std::int64_t number;
  std::string name;
  std::size_t offset;
};

std::vector<PlaceholderSeen> placeholdersOf(Statement& statement) {
  struct Collector : Visitor {
    std::vector<PlaceholderSeen> seen;
    bool visitExpr(Expr& e) override {
      if (const Placeholder* p = e.as<Placeholder>()) seen.push_back({p->kind, p->number, p->name, p->offset});
      return true;
    }
  } collector;
  walk(statement, collector);
  return collector.seen;
}

TEST(SqlParser, KeepsEachPlaceholderKindNumberNameAndOffset) {
  const std::string sql = "SELECT ?, ?12, :a, @b, $c, $1 FROM t WHERE x = ?";
  std::unique_ptr<Statement> statement = parseStatement(sql);
  const std::vector<PlaceholderSeen> seen = placeholdersOf(*statement);
  ASSERT_EQ(seen.size(), 7u);
  const std::vector<std::pair<PlaceholderKind, std::string>> expected = {
      {PlaceholderKind::Anonymous, "?"}, {PlaceholderKind::Numbered, "?12"}, {PlaceholderKind::Colon, ":a"},
      {PlaceholderKind::At, "@b"},       {PlaceholderKind::Dollar, "$c"},    {PlaceholderKind::Dollar, "$1"},
      {PlaceholderKind::Anonymous, "?"},
  };
  std::size_t from = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].kind, expected[i].first) << i;
    const std::size_t at = sql.find(expected[i].second, from);
    EXPECT_EQ(seen[i].offset, at) << i;
    from = at + 1;
  }
  EXPECT_EQ(seen[1].number, 12);
  EXPECT_EQ(seen[2].name, "a");
  EXPECT_EQ(seen[5].name, "1");
}

TEST(SqlParser, IgnoresCommentsAndOneTrailingSemicolon) {
  EXPECT_EQ(*parseStatement("-- head\nSELECT /* a */ 1 /* b */ -- tail\n;  -- done"), *parseStatement("SELECT 1"));
  EXPECT_EQ(*parseStatement("SELECT 1 /* never closed"), *parseStatement("SELECT 1"));
}

TEST(SqlParser, ReadsKeywordsInAnyLetterCase) {
  EXPECT_EQ(*parseStatement("select DISTINCT a From t wHeRe a is not null"),
            *parseStatement("SELECT DISTINCT a FROM t WHERE a IS NOT NULL"));
}

// ---------------------------------------------------------------------------
// Statement structure

TEST(SqlParser, ReadsLimitWithCommaAsOffsetFirst) {
  const Select select = parseAs<Select>("SELECT a FROM t LIMIT 5, 10");
  EXPECT_EQ(*select.limit, parseExpression("10"));
  EXPECT_EQ(*select.offset, parseExpression("5"));
  EXPECT_TRUE(select.limitWithComma);
  EXPECT_FALSE(parseAs<Select>("SELECT a FROM t LIMIT 10 OFFSET 5").limitWithComma);
}

TEST(SqlParser, ReadsEveryJoinKind) {
  const Select select = parseAs<Select>(
      "SELECT * FROM a, b JOIN c ON 1 INNER JOIN d USING (x, y) LEFT OUTER JOIN e ON 1 NATURAL RIGHT JOIN f "
      "FULL JOIN g ON 1 CROSS JOIN h");
  const JoinClause& from = *select.core.from;
  EXPECT_EQ(std::get<TableRef>(from.first).name.name.name, "a");
  const std::vector<JoinKind> kinds = {JoinKind::Comma, JoinKind::Inner, JoinKind::Inner, JoinKind::Left,
                                       JoinKind::Right, JoinKind::Full,  JoinKind::Cross};
  ASSERT_EQ(from.joins.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(from.joins[i].kind, kinds[i]) << i;
  EXPECT_TRUE(from.joins[4].natural);
  EXPECT_EQ(from.joins[2].usingColumns.size(), 2u);
  EXPECT_TRUE(from.joins[1].on.has_value());
}

TEST(SqlParser, ReadsSourcesOfFromClause) {
  const Select select = parseAs<Select>("SELECT * FROM json_each(?) AS j, (SELECT 1) s, (a JOIN b), main.t AS x");
  const JoinClause& from = *select.core.from;
  EXPECT_TRUE(std::holds_alternative<TableFunctionRef>(from.first));
  EXPECT_EQ(std::get<TableFunctionRef>(from.first).alias->name, "j");
  EXPECT_TRUE(std::holds_alternative<SubqueryRef>(from.joins[0].source));
  EXPECT_EQ(std::get<SubqueryRef>(from.joins[0].source).alias->name, "s");
  EXPECT_TRUE(std::holds_alternative<ParenJoinRef>(from.joins[1].source));
  const TableRef& table = std::get<TableRef>(from.joins[2].source);
  EXPECT_EQ(table.name.schema->name, "main");
  EXPECT_EQ(table.alias->name, "x");
}

TEST(SqlParser, ReadsTheKindOfInsertSource) {
  struct Case {
    const char* sql;
    InsertSourceKind kind;
    std::size_t rows;
  };
  for (const Case& c : {Case{"INSERT INTO t (a) VALUES (1)", InsertSourceKind::Values, 1},
                        Case{"INSERT INTO t (a) VALUES (1), (2)", InsertSourceKind::Values, 2},
                        Case{"INSERT INTO t (a) SELECT b FROM u", InsertSourceKind::Select, 0},
                        Case{"INSERT INTO t (a) VALUES (1) UNION VALUES (2)", InsertSourceKind::Select, 0},
                        Case{"INSERT INTO t DEFAULT VALUES", InsertSourceKind::DefaultValues, 0}}) {
    SCOPED_TRACE(c.sql);
    const Insert insert = parseAs<Insert>(c.sql);
    EXPECT_EQ(insert.sourceKind, c.kind);
    EXPECT_EQ(insert.values.size(), c.rows);
    EXPECT_EQ(insert.select.has_value(), c.kind == InsertSourceKind::Select);
  }
}

TEST(SqlParser, ReadsInsertModesUpsertsAndReturning) {
  const Insert insert = parseAs<Insert>(
      "WITH s AS (SELECT 1) INSERT OR IGNORE INTO main.t AS x (a, b) VALUES (?, ?) "
      "ON CONFLICT (a) WHERE a > 0 DO UPDATE SET b = excluded.b, (c, d) = (1, 2) WHERE x.b IS NULL "
      "ON CONFLICT DO NOTHING RETURNING a, b AS bee");
  EXPECT_TRUE(insert.with.has_value());
  EXPECT_EQ(insert.orMode, ConflictResolution::Ignore);
  EXPECT_EQ(insert.table.schema->name, "main");
  EXPECT_EQ(insert.alias->name, "x");
  ASSERT_EQ(insert.upserts.size(), 2u);
  const UpsertClause& update = insert.upserts[0];
  EXPECT_EQ(update.action, UpsertClause::Action::Update);
  EXPECT_EQ(update.target.size(), 1u);
  EXPECT_TRUE(update.targetWhere.has_value());
  ASSERT_EQ(update.set.size(), 2u);
  EXPECT_EQ(update.set[1].columns.size(), 2u);
  EXPECT_TRUE(update.where.has_value());
  EXPECT_EQ(insert.upserts[1].action, UpsertClause::Action::Nothing);
  EXPECT_TRUE(insert.upserts[1].target.empty());
  ASSERT_EQ(insert.returning.size(), 2u);
  EXPECT_EQ(insert.returning[1].alias->name, "bee");
  EXPECT_TRUE(parseAs<Insert>("REPLACE INTO t VALUES (1)").replaceVerb);
}

TEST(SqlParser, ReadsUpdateAndDeleteClauses) {
  const Update update = parseAs<Update>(
      "UPDATE OR REPLACE t AS x SET a = 1, (b, c) = (2, 3) FROM u WHERE u.id = x.id RETURNING * ORDER BY a LIMIT 2");
  EXPECT_EQ(update.orMode, ConflictResolution::Replace);
  EXPECT_EQ(update.alias->name, "x");
  EXPECT_EQ(update.set.size(), 2u);
  EXPECT_TRUE(update.from.has_value());
  EXPECT_TRUE(update.where.has_value());
  EXPECT_EQ(update.returning[0].kind, ResultColumn::Kind::Star);
  EXPECT_EQ(update.orderBy.size(), 1u);
  EXPECT_TRUE(update.limit.has_value());

  const Delete del = parseAs<Delete>("DELETE FROM t WHERE id = ? RETURNING id");
  EXPECT_EQ(del.table.name.name, "t");
  EXPECT_TRUE(del.where.has_value());
  EXPECT_EQ(del.returning.size(), 1u);
}

TEST(SqlParser, ReadsColumnDefinitionsAndTableOptions) {
  const CreateTable table = parseAs<CreateTable>(
      "CREATE TABLE IF NOT EXISTS \"epochs\" (\"id\" TEXT NOT NULL, \"n\" UNSIGNED BIG INT(10, -2) DEFAULT -1 "
      "CONSTRAINT c CHECK (n > 0), u TEXT REFERENCES users (id) ON DELETE CASCADE, g AS (n * 2) STORED, "
      "PRIMARY KEY (\"id\") UNIQUE (u)) WITHOUT ROWID, STRICT");
  EXPECT_TRUE(table.ifNotExists);
  EXPECT_TRUE(table.withoutRowid);
  EXPECT_TRUE(table.strict);
  ASSERT_EQ(table.columns.size(), 4u);
  EXPECT_EQ(table.columns[0].constraints[0].kind, ColumnConstraint::Kind::NotNull);
  EXPECT_EQ(table.columns[1].type->name, "UNSIGNED BIG INT");
  EXPECT_EQ(table.columns[1].type->args, (std::vector<std::string>{"10", "-2"}));
  EXPECT_EQ(table.columns[1].constraints[0].kind, ColumnConstraint::Kind::Default);
  EXPECT_EQ(table.columns[1].constraints[1].name->name, "c");
  EXPECT_EQ(table.columns[2].constraints[0].foreignKey.table.name, "users");
  EXPECT_EQ(table.columns[2].constraints[0].foreignKey.actions[0].kind, ForeignKeyActionKind::Cascade);
  EXPECT_FALSE(table.columns[3].type.has_value());
  EXPECT_EQ(table.columns[3].constraints[0].storage, GeneratedStorage::Stored);
  ASSERT_EQ(table.constraints.size(), 2u);
  EXPECT_EQ(table.constraints[0].kind, TableConstraint::Kind::PrimaryKey);
  EXPECT_EQ(table.constraints[1].kind, TableConstraint::Kind::Unique);
}

TEST(SqlParser, ReadsBareDefaultNamesAsStrings) {
  const CreateTable table = parseAs<CreateTable>("CREATE TABLE t (a TEXT DEFAULT abc, b INT DEFAULT true)");
  EXPECT_EQ(*table.columns[0].constraints[0].expr, parseExpression("'abc'"));
  EXPECT_EQ(*table.columns[1].constraints[0].expr, parseExpression("TRUE"));
}

TEST(SqlParser, ReadsTransactionStatements) {
  EXPECT_EQ(parseAs<Begin>("BEGIN IMMEDIATE TRANSACTION").mode, TransactionMode::Immediate);
  EXPECT_NO_THROW(parseAs<Commit>("END TRANSACTION"));
  EXPECT_EQ(parseAs<Rollback>("ROLLBACK TO sp").savepoint->name, "sp");
  EXPECT_FALSE(parseAs<Rollback>("ROLLBACK").savepoint.has_value());
  EXPECT_EQ(parseAs<Release>("RELEASE SAVEPOINT sp").name.name, "sp");
}

TEST(SqlParser, KeepsPragmaValuesAsWritten) {
  EXPECT_EQ(*parseAs<Pragma>("PRAGMA user_version = 6").value, "6");
  EXPECT_EQ(*parseAs<Pragma>("PRAGMA foreign_keys = ON").value, "ON");
  EXPECT_EQ(*parseAs<Pragma>("PRAGMA cache_size = -2000").value, "-2000");
  const Pragma call = parseAs<Pragma>("PRAGMA main.table_info('epochs')");
  EXPECT_TRUE(call.callForm);
  EXPECT_EQ(call.name.schema->name, "main");
  EXPECT_EQ(*call.value, "'epochs'");
  EXPECT_FALSE(parseAs<Pragma>("PRAGMA user_version").value.has_value());
}

TEST(SqlParser, ReadsAScriptOfStatements) {
  const std::vector<Statement> statements = parseStatements("CREATE TABLE t (a);; INSERT INTO t VALUES (1);\nSELECT * FROM t");
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_TRUE(statements[0].as<CreateTable>());
  EXPECT_TRUE(statements[1].as<Insert>());
  EXPECT_TRUE(statements[2].as<Select>());
  EXPECT_THROW(parseStatements("SELECT 1 SELECT 2"), SqlParseError);
}

// ---------------------------------------------------------------------------
// Errors

struct ErrorCase {
  const char* name;
  std::string sql;
  const char* reason;  // a part of the error's reason
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

std::string repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrors, FailWithSqlParseError) {
  const ErrorCase& c = GetParam();
  try {
    parseStatement(c.sql);
    FAIL() << "parsed: " << c.sql.substr(0, 200);
  } catch (const SqlParseError& e) {
    EXPECT_NE(e.reason().find(c.reason), std::string::npos) << e.what();
    EXPECT_LE(e.offset(), c.sql.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Statements, ParseErrors,
    ::testing::Values(
        ErrorCase{"Empty", "", "expected a statement but the statement ended"},
        ErrorCase{"OnlyComments", "-- nothing\n/* here */", "expected a statement"},
        ErrorCase{"UnterminatedString", "SELECT 'abc", "unterminated string literal"},
        ErrorCase{"UnterminatedQuotedName", "SELECT \"abc FROM t", "unterminated quoted identifier"},
        ErrorCase{"UnterminatedBracketName", "SELECT [abc FROM t", "unterminated quoted identifier"},
        ErrorCase{"OddBlob", "SELECT X'ABC'", "odd number of hexadecimal digits"},
        ErrorCase{"MalformedNumber", "SELECT 12abc", "malformed number"},
        ErrorCase{"UnknownCharacter", "SELECT # FROM t", "unrecognized character"},
        ErrorCase{"LoneBang", "SELECT a ! b", "unrecognized token"},
        ErrorCase{"SecondStatement", "SELECT 1; SELECT 2", "unexpected text after the end of the statement"},
        ErrorCase{"SecondSemicolon", "SELECT 1;;", "unexpected text after the end of the statement"},
        ErrorCase{"TrailingWords", "SELECT 1 AS a b", "unexpected text after the end of the statement"},
        ErrorCase{"MissingExpression", "SELECT 1 +", "expected an expression but the statement ended"},
        ErrorCase{"MissingResultColumn", "SELECT FROM t", "expected an expression near \"FROM\""},
        ErrorCase{"MissingWhereCondition", "DELETE FROM t WHERE", "expected an expression"},
        ErrorCase{"MissingParenthesis", "SELECT (1 + 2", "expected \")\""},
        ErrorCase{"UnevenValues", "INSERT INTO t VALUES (1), (1, 2)", "same number of terms"},
        ErrorCase{"PlaceholderZero", "SELECT ?0", "between ?1 and ?2147483647"},
        ErrorCase{"PlaceholderTooLarge", "SELECT ?2147483648", "between ?1 and ?2147483647"},
        ErrorCase{"NamelessParameter", "SELECT : FROM t", "parameter without a name"},
        ErrorCase{"UnsupportedStatement", "CREATE VIEW v AS SELECT 1", "expected TABLE or INDEX"},
        ErrorCase{"ExplainIsNotRead", "EXPLAIN SELECT 1", "expected a statement"},
        ErrorCase{"CaseWithoutWhen", "SELECT CASE a END", "expected WHEN"},
        ErrorCase{"JoinWordWithoutJoin", "SELECT * FROM a LEFT b", "expected JOIN"},
        ErrorCase{"DeepParentheses", "SELECT " + repeat("(", 5000) + "1" + repeat(")", 5000), "nested too deeply"},
        ErrorCase{"LongOperatorChain", "SELECT 1" + repeat(" + 1", 100000), "nested too deeply"},
        ErrorCase{"ManyNots", "SELECT " + repeat("NOT ", 5000) + "1", "nested too deeply"},
        ErrorCase{"ManyMinuses", "SELECT " + repeat("- ", 5000) + "1", "nested too deeply"},
        ErrorCase{"DeepSubSelects", repeat("SELECT (", 2000) + "1" + repeat(")", 2000), "nested too deeply"},
        ErrorCase{"DeepFromSubSelects", repeat("SELECT * FROM (", 2000) + "SELECT 1" + repeat(")", 2000),
                  "nested too deeply"},
        ErrorCase{"DeepFunctionCalls", "SELECT " + repeat("f(", 5000) + "1" + repeat(")", 5000), "nested too deeply"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SqlParser, ReportsTheLineAndColumnOfAnError) {
  try {
    parseStatement("SELECT a,\n  b\nFROM t WHERE 'open");
    FAIL();
  } catch (const SqlParseError& e) {
    EXPECT_EQ(e.line(), 3u);
    EXPECT_EQ(e.column(), 14u);
    EXPECT_EQ(e.offset(), std::string("SELECT a,\n  b\nFROM t WHERE ").size());
    EXPECT_STREQ(e.what(), "SQL parse error at line 3, column 14: unterminated string literal");
  }
}

TEST(SqlParser, AcceptsNestingWellBelowTheLimit) {
  EXPECT_NO_THROW(parseStatement("SELECT " + repeat("(", 50) + "1" + repeat(")", 50)));
  EXPECT_NO_THROW(parseStatement("SELECT 1 FROM t WHERE " + repeat("a = ? AND ", 100) + "1"));
  EXPECT_NO_THROW(parseStatement(repeat("SELECT * FROM (", 20) + "SELECT 1" + repeat(")", 20)));
  std::string manyIds = "SELECT * FROM epochs WHERE id IN (?";
  for (int i = 1; i < 900; ++i) manyIds += ", ?";
  EXPECT_NO_THROW(parseStatement(manyIds + ")"));
}

}  // namespace
}  // namespace qv::sql
