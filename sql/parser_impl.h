// Internal to the parser: the token cursor and the grammar's productions,
// split by statement kind over parser.cc (cursor, statements of one word),
// parse_expr.cc, parse_select.cc, parse_dml.cc and parse_schema.cc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sql/ast.h"
#include "sql/lexer.h"
#include "sql/parse_error.h"

namespace qv::sql::detail {

class Parser {
 public:
  explicit Parser(std::string_view source);

  Statement statement();
  Expr expression() { return expr(); }
  bool atEnd() const { return peek().kind == TokenKind::End; }
  bool acceptSemicolon() { return accept(Punct::Semicolon); }
  [[noreturn]] void fail(const std::string& reason) const;

 private:
  // Counts nesting while a production runs; refuses to go deeper than the limit.
  class DepthGuard {
   public:
    DepthGuard(Parser& parser, int amount = 1);
    ~DepthGuard();
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    Parser& parser_;
    int amount_;
  };

  // --- cursor (here, as every production uses it; the rest in parser.cc)
  const Token& peek(std::size_t ahead = 0) const {
    const std::size_t i = pos_ + ahead;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }
  const Token& advance() {
    const Token& token = peek();
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return token;
  }
  bool is(Keyword keyword, std::size_t ahead = 0) const {
    const Token& token = peek(ahead);
    return token.kind == TokenKind::Word && token.keyword == keyword;
  }
  bool is(Punct punct, std::size_t ahead = 0) const {
    const Token& token = peek(ahead);
    return token.kind == TokenKind::Punct && token.punct == punct;
  }
  bool accept(Keyword keyword) {
    if (!is(keyword)) return false;
    advance();
    return true;
  }
  bool accept(Punct punct) {
    if (!is(punct)) return false;
    advance();
    return true;
  }
  void expect(Keyword keyword, const char* spelling);
  void expect(Punct punct, const char* spelling);
  [[noreturn]] void failExpected(const std::string& what) const;
  void deepen(int amount);

  // A token that can stand for a name here: an unquoted word that is not a
  // reserved keyword, or a quoted identifier.
  bool isName(std::size_t ahead = 0) const;
  Identifier name(const char* what = "a name");
  Identifier nameOrString(const char* what);
  QualifiedName qualifiedName(const char* what);
  std::vector<Identifier> nameList();  // "(a, b)", parentheses included
  std::optional<Identifier> alias(bool requireAs);
  bool startsWindowClause() const;

  // --- statements of one word or two (parser.cc)
  Statement begin();
  Statement commit();
  Statement rollback();
  Statement savepoint();
  Statement release();
  Statement pragma();
  Statement vacuum();
  Statement attach();
  Statement detach();
  Statement drop();
  Statement withStatement();

  // --- expressions (parse_expr.cc)
  Expr expr(int minPrecedence = 0);
  Expr prefix();
  Expr primary();
  Expr literal(LiteralKind kind, std::string value);
  Expr placeholder(const Token& token);
  Expr parenthesized();
  Expr nameExpr();
  bool postfix(Expr& left, int minPrecedence);
  // These build large nodes; kept out of line, their temporaries take stack
  // space only while they run, not in every frame of a deep expression.
  [[gnu::noinline]] Expr existsExpr();
  [[gnu::noinline]] Expr subqueryExpr();
  [[gnu::noinline]] Expr caseExpr();
  [[gnu::noinline]] Expr castExpr();
  [[gnu::noinline]] Expr raiseExpr();
  [[gnu::noinline]] Expr functionCall(Identifier name);
  [[gnu::noinline]] Expr inExpr(Expr left, bool negated);
  [[gnu::noinline]] Expr likeExpr(Expr left, bool negated, LikeOp op);
  [[gnu::noinline]] Expr betweenExpr(Expr left, bool negated);
  TypeName typeName();
  std::string signedNumber();
  std::vector<Expr> exprList();

  // --- SELECT (parse_select.cc)
  Select select();
  Select selectAfterWith(std::optional<WithClause> with);
  std::optional<CompoundOp> compoundOperator();
  void selectCore(SelectCore& core);
  std::vector<std::vector<Expr>> valuesRows();
  std::vector<ResultColumn> resultColumns();
  void resultColumn(ResultColumn& column);
  JoinClause joinClause();
  TableSource tableSource();
  std::optional<IndexHint> indexHint();
  bool joinOperator(JoinPart& part);
  WithClause withClause();
  std::vector<OrderingTerm> orderBy();
  OrderingTerm orderingTerm();
  void limit(std::optional<Expr>& count, std::optional<Expr>& offset, bool& withComma);
  std::vector<NamedWindow> windows();
  WindowSpec windowSpec();
  FrameSpec frameSpec();
  FrameBound frameBound();
  OverClause overClause();
  bool startsSelect(std::size_t ahead = 0) const;

  // --- INSERT, UPDATE, DELETE (parse_dml.cc)
  Insert insert(std::optional<WithClause> with);
  Update update(std::optional<WithClause> with);
  Delete deleteStatement(std::optional<WithClause> with);
  ConflictResolution orMode();
  std::vector<SetClause> setClauses();
  UpsertClause upsertClause();
  std::vector<ResultColumn> returning();
  std::vector<IndexedColumn> indexedColumns();

  // --- schema statements (parse_schema.cc)
  Statement create();
  CreateTable createTable(bool temporary);
  CreateIndex createIndex(bool unique);
  AlterTable alterTable();
  Identifier columnName();
  ColumnDef columnDef();
  std::optional<ColumnConstraint> columnConstraint();
  Expr defaultValue();
  bool startsTableConstraint() const;
  TableConstraint tableConstraint();
  ForeignKeyClause foreignKeyClause();
  ConflictResolution conflictClause();
  void tableOptions(CreateTable& table);
  bool ifNotExists();

  std::string_view source_;
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace qv::sql::detail
