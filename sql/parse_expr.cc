// Expressions: precedence climbing over SQLite's operator table.
#include <charconv>

#include "sql/parser_impl.h"
#include "sql/precedence.h"

namespace qv::sql::detail {
namespace {

// SQLite enforces its own, build-dependent limit; this only keeps the number
// in range of the tree.
constexpr std::int64_t kMaxPlaceholderNumber = 2147483647;

struct PunctOperator {
  BinaryOp op;
  int precedence;
};

std::optional<PunctOperator> binaryOperatorOf(Punct punct) {
  using namespace precedence;
  switch (punct) {
    case Punct::Concat: return PunctOperator{BinaryOp::Concat, kConcat};
    case Punct::Arrow: return PunctOperator{BinaryOp::Extract, kConcat};
    case Punct::Arrow2: return PunctOperator{BinaryOp::ExtractText, kConcat};
    case Punct::Star: return PunctOperator{BinaryOp::Mul, kMultiplicative};
    case Punct::Slash: return PunctOperator{BinaryOp::Div, kMultiplicative};
    case Punct::Percent: return PunctOperator{BinaryOp::Mod, kMultiplicative};
    case Punct::Plus: return PunctOperator{BinaryOp::Add, kAdditive};
    case Punct::Minus: return PunctOperator{BinaryOp::Sub, kAdditive};
    case Punct::ShiftLeft: return PunctOperator{BinaryOp::ShiftLeft, kBitwise};
    case Punct::ShiftRight: return PunctOperator{BinaryOp::ShiftRight, kBitwise};
    case Punct::Amp: return PunctOperator{BinaryOp::BitAnd, kBitwise};
    case Punct::Pipe: return PunctOperator{BinaryOp::BitOr, kBitwise};
    case Punct::Lt: return PunctOperator{BinaryOp::Less, kComparison};
    case Punct::Le: return PunctOperator{BinaryOp::LessEq, kComparison};
    case Punct::Gt: return PunctOperator{BinaryOp::Greater, kComparison};
    case Punct::Ge: return PunctOperator{BinaryOp::GreaterEq, kComparison};
    case Punct::Eq:
    case Punct::EqEq: return PunctOperator{BinaryOp::Eq, kEquality};
    case Punct::Ne:
    case Punct::LtGt: return PunctOperator{BinaryOp::NotEq, kEquality};
    default: return std::nullopt;
  }
}

std::optional<LikeOp> likeOpOf(Keyword keyword) {
  switch (keyword) {
    case Keyword::Like: return LikeOp::Like;
    case Keyword::Glob: return LikeOp::Glob;
    case Keyword::Regexp: return LikeOp::Regexp;
    case Keyword::Match: return LikeOp::Match;
    default: return std::nullopt;
  }
}

Expr binary(BinaryOp op, Expr left, Expr right) { return Binary{op, std::move(left), std::move(right)}; }

}  // namespace

Expr Parser::expr(int minPrecedence) {
  DepthGuard guard(*this);
  Expr left = prefix();
  // Every operator folded in here deepens the tree by one, so it counts
  // towards the depth limit like a nested parenthesis would.
  int chain = 0;
  while (postfix(left, minPrecedence)) {
    deepen(1);
    ++chain;
  }
  depth_ -= chain;
  return left;
}

Expr Parser::prefix() {
  if (accept(Keyword::Not)) return Unary{UnaryOp::Not, expr(precedence::kNot)};
  if (accept(Punct::Minus)) return Unary{UnaryOp::Negate, expr(precedence::kUnary)};
  if (accept(Punct::Plus)) return Unary{UnaryOp::Plus, expr(precedence::kUnary)};
  if (accept(Punct::Tilde)) return Unary{UnaryOp::BitNot, expr(precedence::kUnary)};
  return primary();
}

Expr Parser::primary() {
  const Token& token = peek();
  switch (token.kind) {
    case TokenKind::Integer: return literal(LiteralKind::Integer, std::string(advance().text));
    case TokenKind::Real: return literal(LiteralKind::Real, std::string(advance().text));
    case TokenKind::String: return literal(LiteralKind::String, unquote(advance()));
    case TokenKind::Blob: {
      std::string_view text = advance().text;
      return literal(LiteralKind::Blob, std::string(text.substr(2, text.size() - 3)));
    }
    case TokenKind::Variable: return placeholder(advance());
    case TokenKind::QuotedId: return nameExpr();
    case TokenKind::Punct:
      if (is(Punct::LParen)) return parenthesized();
      failExpected("an expression");
    case TokenKind::End: failExpected("an expression");
    case TokenKind::Word: break;
  }
  const bool call = is(Punct::LParen, 1);
  switch (token.keyword) {
    case Keyword::Null: advance(); return literal(LiteralKind::Null, "");
    case Keyword::CurrentTime: advance(); return literal(LiteralKind::CurrentTime, "");
    case Keyword::CurrentDate: advance(); return literal(LiteralKind::CurrentDate, "");
    case Keyword::CurrentTimestamp: advance(); return literal(LiteralKind::CurrentTimestamp, "");
    case Keyword::Case: return caseExpr();
    case Keyword::Exists: return existsExpr();
    case Keyword::Cast:
      if (call) return castExpr();
      break;
    case Keyword::Raise:
      if (call) return raiseExpr();
      break;
    case Keyword::True:
    case Keyword::False:
      if (!call && !is(Punct::Dot, 1)) {
        advance();
        return literal(token.keyword == Keyword::True ? LiteralKind::True : LiteralKind::False, "");
      }
      break;
    default: break;
  }
  if (!isName()) failExpected("an expression");
  return nameExpr();
}

Expr Parser::literal(LiteralKind kind, std::string value) { return Literal{kind, std::move(value)}; }

Expr Parser::placeholder(const Token& token) {
  Placeholder result;
  result.offset = token.offset;
  const std::string_view rest = token.text.substr(1);
  switch (token.text.front()) {
    case '?':
      if (rest.empty()) {
        result.kind = PlaceholderKind::Anonymous;
        break;
      }
      result.kind = PlaceholderKind::Numbered;
      {
        const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), result.number);
        if (error != std::errc() || end != rest.data() + rest.size() || result.number < 1 ||
            result.number > kMaxPlaceholderNumber) {
          throw SqlParseError(source_, token.offset, "placeholder number must be between ?1 and ?2147483647");
        }
      }
      break;
    case ':': result.kind = PlaceholderKind::Colon; result.name = std::string(rest); break;
    case '@': result.kind = PlaceholderKind::At; result.name = std::string(rest); break;
    default: result.kind = PlaceholderKind::Dollar; result.name = std::string(rest); break;
  }
  return result;
}

// "(" select ")", "(" expr ")" or a row value "(" expr, expr ... ")".
Expr Parser::parenthesized() {
  DepthGuard guard(*this);
  if (startsSelect(1)) return subqueryExpr();
  expect(Punct::LParen, "(");
  Expr first = expr();
  if (!is(Punct::Comma)) {
    expect(Punct::RParen, ")");
    first.parenthesized = true;
    return first;
  }
  Row row;
  row.items.push_back(std::move(first));
  while (accept(Punct::Comma)) row.items.push_back(expr());
  expect(Punct::RParen, ")");
  return row;
}

// The productions below that build large nodes are kept out of line, so that
// their temporaries take stack space only while they run, not in every frame
// of a deeply nested expression.

Expr Parser::existsExpr() {
  expect(Keyword::Exists, "EXISTS");
  expect(Punct::LParen, "(");
  Exists exists{select()};
  expect(Punct::RParen, ")");
  return exists;
}

Expr Parser::subqueryExpr() {
  expect(Punct::LParen, "(");
  Subquery subquery{select()};
  expect(Punct::RParen, ")");
  return subquery;
}

Expr Parser::caseExpr() {
  expect(Keyword::Case, "CASE");
  Case result;
  if (!is(Keyword::When)) result.operand = expr();
  if (!is(Keyword::When)) failExpected("WHEN");
  while (accept(Keyword::When)) {
    Expr when = expr();
    expect(Keyword::Then, "THEN");
    result.whens.push_back(WhenThen{std::move(when), expr()});
  }
  if (accept(Keyword::Else)) result.elseResult = expr();
  expect(Keyword::End, "END");
  return result;
}

Expr Parser::castExpr() {
  expect(Keyword::Cast, "CAST");
  expect(Punct::LParen, "(");
  Cast result;
  result.operand = expr();
  expect(Keyword::As, "AS");
  result.type = typeName();
  expect(Punct::RParen, ")");
  return result;
}

Expr Parser::raiseExpr() {
  expect(Keyword::Raise, "RAISE");
  expect(Punct::LParen, "(");
  Raise result;
  if (accept(Keyword::Ignore)) {
    result.kind = RaiseKind::Ignore;
  } else {
    if (accept(Keyword::Rollback)) {
      result.kind = RaiseKind::Rollback;
    } else if (accept(Keyword::Abort)) {
      result.kind = RaiseKind::Abort;
    } else if (accept(Keyword::Fail)) {
      result.kind = RaiseKind::Fail;
    } else {
      failExpected("IGNORE, ROLLBACK, ABORT or FAIL");
    }
    expect(Punct::Comma, ",");
    result.message = expr();
  }
  expect(Punct::RParen, ")");
  return result;
}

// A column reference [[schema.]table.]column, or a function call.
Expr Parser::nameExpr() {
  Identifier first = name("an expression");
  if (is(Punct::LParen)) return functionCall(std::move(first));
  ColumnRef ref;
  if (!accept(Punct::Dot)) {
    ref.column = std::move(first);
    return ref;
  }
  Identifier second = name("a column name");
  if (accept(Punct::Dot)) {
    ref.schema = std::move(first);
    ref.table = std::move(second);
    ref.column = name("a column name");
  } else {
    ref.table = std::move(first);
    ref.column = std::move(second);
  }
  return ref;
}

Expr Parser::functionCall(Identifier name) {
  DepthGuard guard(*this);
  FunctionCall call;
  call.name = std::move(name);
  expect(Punct::LParen, "(");
  if (accept(Punct::Star)) {
    call.star = true;
  } else if (!is(Punct::RParen)) {
    if (accept(Keyword::Distinct)) {
      call.distinct = true;
    } else {
      accept(Keyword::All);
    }
    if (!is(Punct::RParen)) call.args = exprList();
    if (accept(Keyword::Order)) {
      expect(Keyword::By, "BY");
      do {
        call.orderBy.push_back(orderingTerm());
      } while (accept(Punct::Comma));
    }
  }
  expect(Punct::RParen, ")");
  if (is(Keyword::Filter) && is(Punct::LParen, 1)) {
    advance();
    advance();
    expect(Keyword::Where, "WHERE");
    call.filter = expr();
    expect(Punct::RParen, ")");
  }
  // As in SQLite, OVER is a keyword only before "(" or a window name.
  if (is(Keyword::Over) && (is(Punct::LParen, 1) || isName(1))) {
    advance();
    call.over = overClause();
  }
  return call;
}

// Folds one operator that follows `left` into it, if it binds at least as
// tightly as `minPrecedence`. Returns false when nothing was folded.
bool Parser::postfix(Expr& left, int minPrecedence) {
  using namespace precedence;
  const Token& token = peek();
  if (token.kind == TokenKind::Punct) {
    const std::optional<PunctOperator> op = binaryOperatorOf(token.punct);
    if (!op || op->precedence < minPrecedence) return false;
    advance();
    left = binary(op->op, std::move(left), expr(op->precedence + 1));
    return true;
  }
  if (token.kind != TokenKind::Word) return false;

  switch (token.keyword) {
    case Keyword::Or:
    case Keyword::And: {
      const int p = token.keyword == Keyword::Or ? kOr : kAnd;
      if (p < minPrecedence) return false;
      const BinaryOp op = token.keyword == Keyword::Or ? BinaryOp::Or : BinaryOp::And;
      advance();
      left = binary(op, std::move(left), expr(p + 1));
      return true;
    }
    case Keyword::Collate:
      if (kCollate < minPrecedence) return false;
      advance();
      left = Collate{std::move(left), name("a collation name")};
      return true;
    default: break;
  }

  if (kEquality < minPrecedence) return false;
  switch (token.keyword) {
    case Keyword::Is: {
      advance();
      const bool negated = accept(Keyword::Not);
      BinaryOp op = negated ? BinaryOp::IsNot : BinaryOp::Is;
      if (accept(Keyword::Distinct)) {
        expect(Keyword::From, "FROM");
        op = negated ? BinaryOp::IsNotDistinctFrom : BinaryOp::IsDistinctFrom;
      }
      left = binary(op, std::move(left), expr(kComparison));
      return true;
    }
    case Keyword::Isnull:
    case Keyword::Notnull:
      advance();
      left = NullTest{token.keyword == Keyword::Notnull, std::move(left)};
      return true;
    case Keyword::In: advance(); left = inExpr(std::move(left), false); return true;
    case Keyword::Between: advance(); left = betweenExpr(std::move(left), false); return true;
    case Keyword::Not: {
      const Token& after = peek(1);
      if (after.kind != TokenKind::Word) return false;
      if (after.keyword == Keyword::Null) {
        advance();
        advance();
        left = NullTest{true, std::move(left)};
        return true;
      }
      if (after.keyword == Keyword::In) {
        advance();
        advance();
        left = inExpr(std::move(left), true);
        return true;
      }
      if (after.keyword == Keyword::Between) {
        advance();
        advance();
        left = betweenExpr(std::move(left), true);
        return true;
      }
      if (const std::optional<LikeOp> op = likeOpOf(after.keyword)) {
        advance();
        advance();
        left = likeExpr(std::move(left), true, *op);
        return true;
      }
      return false;
    }
    default:
      if (const std::optional<LikeOp> op = likeOpOf(token.keyword)) {
        advance();
        left = likeExpr(std::move(left), false, *op);
        return true;
      }
      return false;
  }
}

Expr Parser::inExpr(Expr left, bool negated) {
  In result;
  result.negated = negated;
  result.operand = std::move(left);
  if (accept(Punct::LParen)) {
    if (startsSelect()) {
      result.kind = In::Kind::Select;
      result.select = select();
    } else {
      result.kind = In::Kind::List;
      if (!is(Punct::RParen)) result.list = exprList();
    }
    expect(Punct::RParen, ")");
    return result;
  }
  result.table = qualifiedName("a list, a sub-select or a table");
  result.kind = In::Kind::Table;
  if (accept(Punct::LParen)) {
    result.kind = In::Kind::TableFunction;
    if (!is(Punct::RParen)) result.list = exprList();
    expect(Punct::RParen, ")");
  }
  return result;
}

Expr Parser::likeExpr(Expr left, bool negated, LikeOp op) {
  Like result;
  result.op = op;
  result.negated = negated;
  result.left = std::move(left);
  result.pattern = expr(precedence::kComparison);
  // The ESCAPE operand binds like the pattern: in SQLite's grammar the LIKE
  // rule, not the ESCAPE token, decides when it ends.
  if (accept(Keyword::Escape)) result.escape = expr(precedence::kComparison);
  return result;
}

Expr Parser::betweenExpr(Expr left, bool negated) {
  Between result;
  result.negated = negated;
  result.operand = std::move(left);
  // SQLite reads on through operators of the BETWEEN's own strength (=, IS,
  // IN, LIKE, another BETWEEN) until the AND that the rule needs.
  result.low = expr(precedence::kEquality);
  expect(Keyword::And, "AND");
  result.high = expr(precedence::kComparison);
  return result;
}

// Words of a declared type and its optional "(n[, m])"; SQLite takes strings
// as words too. Stops before the words that start a column constraint.
TypeName Parser::typeName() {
  TypeName result;
  while ((isName() || peek().kind == TokenKind::String) && !(is(Keyword::Generated) && is(Keyword::Always, 1))) {
    if (!result.name.empty()) result.name += ' ';
    result.name += advance().text;
  }
  if (result.name.empty()) failExpected("a type name");
  if (accept(Punct::LParen)) {
    result.args.push_back(signedNumber());
    if (accept(Punct::Comma)) result.args.push_back(signedNumber());
    expect(Punct::RParen, ")");
  }
  return result;
}

std::string Parser::signedNumber() {
  std::string result;
  if (accept(Punct::Minus)) {
    result = "-";
  } else if (accept(Punct::Plus)) {
    result = "+";
  }
  const Token& token = peek();
  if (token.kind != TokenKind::Integer && token.kind != TokenKind::Real) failExpected("a number");
  result += advance().text;
  return result;
}

std::vector<Expr> Parser::exprList() {
  std::vector<Expr> list;
  do {
    list.push_back(expr());
  } while (accept(Punct::Comma));
  return list;
}

}  // namespace qv::sql::detail
