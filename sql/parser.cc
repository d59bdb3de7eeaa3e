#include "sql/parser.h"

#include "sql/parser_impl.h"

namespace qv::sql {
namespace detail {

Parser::Parser(std::string_view source) : source_(source), tokens_(tokenize(source)) {}

// ---------------------------------------------------------------------------
// Cursor

Parser::DepthGuard::DepthGuard(Parser& parser, int amount) : parser_(parser), amount_(amount) {
  parser_.deepen(amount_);
}

Parser::DepthGuard::~DepthGuard() { parser_.depth_ -= amount_; }

void Parser::deepen(int amount) {
  depth_ += amount;
  if (depth_ > kMaxParseDepth) {
    depth_ -= amount;
    fail("the statement is nested too deeply");
  }
}

void Parser::expect(Keyword keyword, const char* spelling) {
  if (!accept(keyword)) failExpected(spelling);
}

void Parser::expect(Punct punct, const char* spelling) {
  if (!accept(punct)) failExpected(std::string("\"") + spelling + "\"");
}

void Parser::fail(const std::string& reason) const {
  throw SqlParseError(source_, peek().offset, reason);
}

void Parser::failExpected(const std::string& what) const {
  const Token& token = peek();
  if (token.kind == TokenKind::End) fail("expected " + what + " but the statement ended");
  fail("expected " + what + " near \"" + std::string(token.text) + "\"");
}

bool Parser::isName(std::size_t ahead) const {
  const Token& token = peek(ahead);
  return (token.kind == TokenKind::Word && !token.reserved) || token.kind == TokenKind::QuotedId;
}

Identifier Parser::name(const char* what) {
  if (!isName()) failExpected(what);
  const Token& token = advance();
  if (token.kind == TokenKind::QuotedId) return Identifier{unquote(token), true};
  return Identifier{std::string(token.text), false};
}

// Where SQLite's grammar wants a name and no expression could stand, it takes
// a string as that name: DELETE FROM 'users' names the table users.
Identifier Parser::nameOrString(const char* what) {
  if (peek().kind == TokenKind::String) return Identifier{unquote(advance()), true};
  return name(what);
}

QualifiedName Parser::qualifiedName(const char* what) {
  QualifiedName result;
  result.name = nameOrString(what);
  if (accept(Punct::Dot)) {
    result.schema = std::move(result.name);
    result.name = nameOrString(what);
  }
  return result;
}

std::vector<Identifier> Parser::nameList() {
  expect(Punct::LParen, "(");
  std::vector<Identifier> names;
  do {
    names.push_back(nameOrString("a column name"));
  } while (accept(Punct::Comma));
  expect(Punct::RParen, ")");
  return names;
}

// [AS] alias; a string literal serves as a name here, as in SQLite. Without
// AS only a name that cannot continue the statement is taken.
std::optional<Identifier> Parser::alias(bool requireAs) {
  const bool hasAs = accept(Keyword::As);
  if (!hasAs && requireAs) return std::nullopt;
  if (peek().kind == TokenKind::String) return Identifier{unquote(advance()), true};
  if (hasAs) return name("an alias");
  if (isName() && !startsWindowClause()) return name();
  return std::nullopt;
}

// As in SQLite, WINDOW starts a window clause only before "name AS".
bool Parser::startsWindowClause() const { return is(Keyword::Window) && isName(1) && is(Keyword::As, 2); }

// ---------------------------------------------------------------------------
// Statements

Statement Parser::statement() {
  const Token& token = peek();
  if (token.kind != TokenKind::Word) failExpected("a statement");
  switch (token.keyword) {
    case Keyword::Select:
    case Keyword::Values: return select();
    case Keyword::With: return withStatement();
    case Keyword::Insert:
    case Keyword::Replace: return insert(std::nullopt);
    case Keyword::Update: return update(std::nullopt);
    case Keyword::Delete: return deleteStatement(std::nullopt);
    case Keyword::Create: return create();
    case Keyword::Drop: return drop();
    case Keyword::Alter: return alterTable();
    case Keyword::Begin: return begin();
    case Keyword::Commit:
    case Keyword::End: return commit();
    case Keyword::Rollback: return rollback();
    case Keyword::Savepoint: return savepoint();
    case Keyword::Release: return release();
    case Keyword::Pragma: return pragma();
    case Keyword::Vacuum: return vacuum();
    case Keyword::Attach: return attach();
    case Keyword::Detach: return detach();
    default: failExpected("a statement");
  }
}

Statement Parser::withStatement() {
  std::optional<WithClause> with = withClause();
  if (is(Keyword::Insert) || is(Keyword::Replace)) return insert(std::move(with));
  if (is(Keyword::Update)) return update(std::move(with));
  if (is(Keyword::Delete)) return deleteStatement(std::move(with));
  return selectAfterWith(std::move(with));
}

Statement Parser::begin() {
  expect(Keyword::Begin, "BEGIN");
  Begin result;
  if (accept(Keyword::Deferred)) {
    result.mode = TransactionMode::Deferred;
  } else if (accept(Keyword::Immediate)) {
    result.mode = TransactionMode::Immediate;
  } else if (accept(Keyword::Exclusive)) {
    result.mode = TransactionMode::Exclusive;
  }
  accept(Keyword::Transaction);
  return result;
}

Statement Parser::commit() {
  advance();  // COMMIT or END
  accept(Keyword::Transaction);
  return Commit{};
}

Statement Parser::rollback() {
  expect(Keyword::Rollback, "ROLLBACK");
  accept(Keyword::Transaction);
  Rollback result;
  if (accept(Keyword::To)) {
    accept(Keyword::Savepoint);
    result.savepoint = name("a savepoint name");
  }
  return result;
}

Statement Parser::savepoint() {
  expect(Keyword::Savepoint, "SAVEPOINT");
  return Savepoint{name("a savepoint name")};
}

Statement Parser::release() {
  expect(Keyword::Release, "RELEASE");
  accept(Keyword::Savepoint);
  return Release{name("a savepoint name")};
}

// PRAGMA [schema.]name [= value | (value)]: the value is a signed number, a
// string or any word, kept as written.
Statement Parser::pragma() {
  expect(Keyword::Pragma, "PRAGMA");
  Pragma result;
  result.name = qualifiedName("a pragma name");
  bool hasValue = false;
  if (accept(Punct::Eq) || accept(Punct::EqEq)) {
    hasValue = true;
  } else if (accept(Punct::LParen)) {
    hasValue = true;
    result.callForm = true;
  }
  if (!hasValue) return result;
  const Token& token = peek();
  if (token.kind == TokenKind::Punct && (token.punct == Punct::Plus || token.punct == Punct::Minus)) {
    result.value = signedNumber();
  } else if (token.kind == TokenKind::Word || token.kind == TokenKind::QuotedId || token.kind == TokenKind::String ||
             token.kind == TokenKind::Integer || token.kind == TokenKind::Real) {
    result.value = std::string(advance().text);
  } else {
    failExpected("a pragma value");
  }
  if (result.callForm) expect(Punct::RParen, ")");
  return result;
}

Statement Parser::vacuum() {
  expect(Keyword::Vacuum, "VACUUM");
  Vacuum result;
  if (isName() && !is(Keyword::Into)) result.schema = name();
  if (accept(Keyword::Into)) result.into = expr();
  return result;
}

Statement Parser::attach() {
  expect(Keyword::Attach, "ATTACH");
  accept(Keyword::Database);
  Attach result;
  result.file = expr();
  expect(Keyword::As, "AS");
  result.schema = expr();
  return result;
}

Statement Parser::detach() {
  expect(Keyword::Detach, "DETACH");
  accept(Keyword::Database);
  return Detach{name("a schema name")};
}

Statement Parser::drop() {
  expect(Keyword::Drop, "DROP");
  Drop result;
  if (accept(Keyword::Table)) {
    result.kind = DropKind::Table;
  } else if (accept(Keyword::Index)) {
    result.kind = DropKind::Index;
  } else if (accept(Keyword::View)) {
    result.kind = DropKind::View;
  } else if (accept(Keyword::Trigger)) {
    result.kind = DropKind::Trigger;
  } else {
    failExpected("TABLE, INDEX, VIEW or TRIGGER");
  }
  if (is(Keyword::If) && is(Keyword::Exists, 1)) {
    advance();
    advance();
    result.ifExists = true;
  }
  result.name = qualifiedName("a name");
  return result;
}

}  // namespace detail

namespace {

void expectEnd(detail::Parser& parser) {
  parser.acceptSemicolon();
  if (!parser.atEnd()) parser.fail("unexpected text after the end of the statement");
}

}  // namespace

std::unique_ptr<Statement> parseStatement(std::string_view sql) {
  detail::Parser parser(sql);
  auto statement = std::make_unique<Statement>(parser.statement());
  expectEnd(parser);
  return statement;
}

std::vector<Statement> parseStatements(std::string_view sql) {
  detail::Parser parser(sql);
  std::vector<Statement> statements;
  while (!parser.atEnd()) {
    if (parser.acceptSemicolon()) continue;
    statements.push_back(parser.statement());
    if (!parser.atEnd() && !parser.acceptSemicolon()) parser.fail("expected \";\" between statements");
  }
  return statements;
}

Expr parseExpression(std::string_view sql) {
  detail::Parser parser(sql);
  Expr expr = parser.expression();
  if (!parser.atEnd()) parser.fail("unexpected text after the end of the expression");
  return expr;
}

}  // namespace qv::sql
