#include "sql/ast.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/lexer.h"
#include "sql/parser.h"
#include "sql/printer.h"
#include "sql/sql_test_support.h"

namespace qv::sql {
namespace {

TEST(SqlTree, CopiesDeeply) {
  std::unique_ptr<Statement> original = parseStatement("SELECT a + 1 FROM t WHERE b IN (SELECT c FROM u)");
  Statement copy = *original;
  Select& select = *copy.as<Select>();
  select.core.where = parseExpression("1");
  std::get<Binary>(select.core.columns[0].expr->node).left = parseExpression("z");
  EXPECT_EQ(printStatement(*original), "SELECT a + 1 FROM t WHERE b IN (SELECT c FROM u)");
  EXPECT_EQ(printStatement(copy), "SELECT z + 1 FROM t WHERE 1");
}

TEST(SqlTree, ComparesStructureNotPresentation) {
  EXPECT_EQ(*parseStatement("SELECT (a), \"b\" FROM t WHERE x = ?"), *parseStatement("select a, b from t where (x = ?)"));
  EXPECT_NE(*parseStatement("SELECT a FROM t"), *parseStatement("SELECT A FROM t"));
  EXPECT_NE(*parseStatement("SELECT ?1"), *parseStatement("SELECT ?2"));
  EXPECT_NE(*parseStatement("SELECT :a"), *parseStatement("SELECT @a"));
  EXPECT_NE(*parseStatement("SELECT 'a'"), *parseStatement("SELECT \"a\""));
}

TEST(SqlTree, EmptyBoxesAreEqualAndDifferFromFullOnes) {
  Box<Expr> empty;
  Box<Expr> alsoEmpty;
  Box<Expr> full = parseExpression("1");
  EXPECT_TRUE(empty == alsoEmpty);
  EXPECT_FALSE(empty == full);
  EXPECT_FALSE(full == empty);
  Box<Expr> copy = full;
  EXPECT_TRUE(copy == full);
  EXPECT_NE(copy.get(), full.get());
}

// ---------------------------------------------------------------------------
// Walking

std::vector<std::size_t> placeholderOffsets(Statement& statement) {
  struct Collector : Visitor {
    std::vector<std::size_t> offsets;
    bool visitExpr(Expr& e) override {
      if (const Placeholder* p = e.as<Placeholder>()) offsets.push_back(p->offset);
      return true;
    }
  } collector;
  walk(statement, collector);
  return collector.offsets;
}

std::vector<std::size_t> placeholderPositionsInText(std::string_view sql) {
  std::vector<std::size_t> positions;
  for (const Token& token : tokenize(sql)) {
    if (token.kind == TokenKind::Variable) positions.push_back(token.offset);
  }
  return positions;
}

// The rewriting numbers "?" in the order of the walk, which must be the order
// of the text.
TEST(SqlTree, WalksPlaceholdersInTheOrderOfTheText) {
  std::vector<std::string> statements = testing::corpusStatements();
  statements.insert(statements.end(), {
      "WITH x AS (SELECT ? AS a) INSERT INTO t (a, b) SELECT ?, ? FROM x WHERE y = ? "
      "ON CONFLICT (a) WHERE a > ? DO UPDATE SET b = ? WHERE c = ? RETURNING ?",
      "WITH x AS (SELECT ?) UPDATE t SET a = ?, (b, c) = (?, ?) FROM (SELECT ?) s JOIN u ON u.id = ? "
      "WHERE d = ? RETURNING ? ORDER BY ? LIMIT ? OFFSET ?",
      "WITH x AS (SELECT ?) DELETE FROM t WHERE a = ? RETURNING ? ORDER BY ? LIMIT ?",
      "SELECT CASE ? WHEN ? THEN ? ELSE ? END, f(?, ?) FILTER (WHERE ?) OVER (PARTITION BY ? ORDER BY ? "
      "ROWS BETWEEN ? PRECEDING AND ? FOLLOWING), ? BETWEEN ? AND ?, ? LIKE ? ESCAPE ?, ? IN (?, ?), "
      "CAST(? AS TEXT), ? COLLATE nocase, (?, ?) FROM json_each(?) AS j, (SELECT ?) AS s "
      "WHERE ? GROUP BY ? HAVING ? WINDOW w AS (ORDER BY ?) UNION SELECT ? ORDER BY ? LIMIT ? OFFSET ?",
      "CREATE TABLE t (a DEFAULT (?), b CHECK (b > ?), c AS (?), CHECK (? > 0))",
      "VALUES (?, ?), (?, ?)",
      "SELECT ? FROM t LIMIT ?, ?",
      "UPDATE t SET a = ? ORDER BY ? LIMIT ?, ?",
      "DELETE FROM t WHERE a = ? LIMIT ?, ?",
  });
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    std::unique_ptr<Statement> statement = parseStatement(sql);
    EXPECT_EQ(placeholderOffsets(*statement), placeholderPositionsInText(sql));
  }
}

std::vector<std::string> tableNames(Statement& statement) {
  struct Collector : Visitor {
    std::vector<std::string> names;
    bool visitTableSource(TableSource& source) override {
      if (const TableRef* table = std::get_if<TableRef>(&source)) names.push_back(table->name.name.name);
      if (const TableFunctionRef* function = std::get_if<TableFunctionRef>(&source)) {
        names.push_back(function->name.name.name + "()");
      }
      return true;
    }
  } collector;
  walk(statement, collector);
  return collector.names;
}

TEST(SqlTree, WalksEveryTableSourceWhereverItSits) {
  std::unique_ptr<Statement> statement = parseStatement(
      "WITH c AS (SELECT * FROM in_cte) SELECT (SELECT 1 FROM in_column) FROM a JOIN (b, (SELECT * FROM in_from) s) "
      "ON 1, json_each(?) WHERE x IN (SELECT y FROM in_where) AND EXISTS (SELECT 1 FROM in_exists) "
      "UNION ALL SELECT * FROM in_compound");
  EXPECT_EQ(tableNames(*statement),
            (std::vector<std::string>{"in_cte", "in_column", "a", "b", "in_from", "json_each()", "in_where",
                                      "in_exists", "in_compound"}));

  std::unique_ptr<Statement> update = parseStatement("UPDATE t SET a = (SELECT 1 FROM v) FROM u WHERE 1");
  EXPECT_EQ(tableNames(*update), (std::vector<std::string>{"v", "u"}));
}

TEST(SqlTree, SkipsTheChildrenOfANodeWhoseVisitSaysSo) {
  struct TopLevelOnly : Visitor {
    int selects = 0;
    std::vector<std::string> names;
    bool visitSelect(Select&) override { return ++selects == 1; }
    bool visitTableSource(TableSource& source) override {
      if (const TableRef* table = std::get_if<TableRef>(&source)) names.push_back(table->name.name.name);
      return true;
    }
  } visitor;
  std::unique_ptr<Statement> statement =
      parseStatement("SELECT * FROM a, (SELECT * FROM b) WHERE x IN (SELECT y FROM c)");
  walk(*statement, visitor);
  EXPECT_EQ(visitor.names, (std::vector<std::string>{"a"}));
  EXPECT_EQ(visitor.selects, 3);
}

TEST(SqlTree, LetsAVisitorChangeTheNodesItVisits) {
  struct Renumber : Visitor {
    std::int64_t next = 1;
    bool visitExpr(Expr& e) override {
      if (Placeholder* p = e.as<Placeholder>(); p && p->kind == PlaceholderKind::Anonymous) {
        p->kind = PlaceholderKind::Numbered;
        p->number = next;
      }
      if (const Placeholder* p = e.as<Placeholder>()) next = p->number + 1;
      return true;
    }
  } renumber;
  std::unique_ptr<Statement> statement = parseStatement("INSERT INTO t (a, b, c) VALUES (?, ?5, ?)");
  walk(*statement, renumber);
  EXPECT_EQ(printStatement(*statement), "INSERT INTO t (a, b, c) VALUES (?1, ?5, ?6)");
}

}  // namespace
}  // namespace qv::sql
