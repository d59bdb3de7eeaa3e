// Expressions, parenthesized by the same precedence table the parser uses.
#include "sql/precedence.h"
#include "sql/printer.h"
#include "sql/printer_impl.h"

namespace qv::sql::detail {
namespace {

int precedenceOf(const Expr& e) {
  using namespace precedence;
  if (const auto* unary = e.as<Unary>()) return unary->op == UnaryOp::Not ? kNot : kUnary;
  if (const auto* binary = e.as<Binary>()) return of(binary->op);
  if (e.as<Like>() || e.as<Between>() || e.as<In>() || e.as<NullTest>()) return kEquality;
  if (e.as<Collate>()) return kCollate;
  return kPrimary;
}

std::string_view spelling(BinaryOp op) {
  switch (op) {
    case BinaryOp::Concat: return "||";
    case BinaryOp::Extract: return "->";
    case BinaryOp::ExtractText: return "->>";
    case BinaryOp::Mul: return "*";
    case BinaryOp::Div: return "/";
    case BinaryOp::Mod: return "%";
    case BinaryOp::Add: return "+";
    case BinaryOp::Sub: return "-";
    case BinaryOp::ShiftLeft: return "<<";
    case BinaryOp::ShiftRight: return ">>";
    case BinaryOp::BitAnd: return "&";
    case BinaryOp::BitOr: return "|";
    case BinaryOp::Less: return "<";
    case BinaryOp::LessEq: return "<=";
    case BinaryOp::Greater: return ">";
    case BinaryOp::GreaterEq: return ">=";
    case BinaryOp::Eq: return "=";
    case BinaryOp::NotEq: return "!=";
    case BinaryOp::Is: return "IS";
    case BinaryOp::IsNot: return "IS NOT";
    case BinaryOp::IsDistinctFrom: return "IS DISTINCT FROM";
    case BinaryOp::IsNotDistinctFrom: return "IS NOT DISTINCT FROM";
    case BinaryOp::And: return "AND";
    case BinaryOp::Or: return "OR";
  }
  return "";
}

std::string_view spelling(LikeOp op) {
  switch (op) {
    case LikeOp::Like: return "LIKE";
    case LikeOp::Glob: return "GLOB";
    case LikeOp::Regexp: return "REGEXP";
    case LikeOp::Match: return "MATCH";
  }
  return "";
}

}  // namespace

void Printer::expr(const Expr& e, int requiredPrecedence) {
  const bool parens = e.parenthesized || precedenceOf(e) < requiredPrecedence;
  if (parens) out_ += '(';
  std::visit([this](const auto& node) { exprNode(node); }, e.node);
  if (parens) out_ += ')';
}

void Printer::exprNode(const Literal& e) {
  switch (e.kind) {
    case LiteralKind::Integer:
    case LiteralKind::Real: out_ += e.value; break;
    case LiteralKind::String: appendQuoted(out_, e.value, '\''); break;
    case LiteralKind::Blob:
      out_ += "X'";
      out_ += e.value;
      out_ += '\'';
      break;
    case LiteralKind::Null: word("NULL"); break;
    case LiteralKind::True: word("TRUE"); break;
    case LiteralKind::False: word("FALSE"); break;
    case LiteralKind::CurrentTime: word("CURRENT_TIME"); break;
    case LiteralKind::CurrentDate: word("CURRENT_DATE"); break;
    case LiteralKind::CurrentTimestamp: word("CURRENT_TIMESTAMP"); break;
  }
}

void Printer::exprNode(const Placeholder& e) {
  switch (e.kind) {
    case PlaceholderKind::Anonymous: out_ += '?'; break;
    case PlaceholderKind::Numbered:
      out_ += '?';
      out_ += std::to_string(e.number);
      break;
    case PlaceholderKind::Colon: out_ += ':' + e.name; break;
    case PlaceholderKind::At: out_ += '@' + e.name; break;
    case PlaceholderKind::Dollar: out_ += '$' + e.name; break;
  }
}

void Printer::exprNode(const ColumnRef& e) {
  if (e.schema) {
    ident(*e.schema);
    out_ += '.';
  }
  if (e.table) {
    ident(*e.table);
    out_ += '.';
  }
  ident(e.column);
}

void Printer::exprNode(const Unary& e) {
  switch (e.op) {
    case UnaryOp::Not: word("NOT "); break;
    case UnaryOp::Negate: out_ += '-'; break;
    case UnaryOp::Plus: out_ += '+'; break;
    case UnaryOp::BitNot: out_ += '~'; break;
  }
  const std::size_t mark = out_.size();
  if (e.operand) expr(*e.operand, e.op == UnaryOp::Not ? precedence::kNot : precedence::kUnary);
  // "--" would start a comment.
  if (e.op == UnaryOp::Negate && mark < out_.size() && out_[mark] == '-') out_.insert(mark, 1, ' ');
}

void Printer::exprNode(const Binary& e) {
  const int p = precedence::of(e.op);
  if (e.left) expr(*e.left, p);
  out_ += ' ';
  out_ += spelling(e.op);
  out_ += ' ';
  if (e.right) expr(*e.right, p + 1);
}

void Printer::exprNode(const Like& e) {
  if (e.left) expr(*e.left, precedence::kEquality);
  word(e.negated ? " NOT " : " ");
  word(spelling(e.op));
  out_ += ' ';
  if (e.pattern) expr(*e.pattern, precedence::kComparison);
  if (e.escape) {
    word(" ESCAPE ");
    expr(*e.escape, precedence::kComparison);
  }
}

void Printer::exprNode(const Between& e) {
  if (e.operand) expr(*e.operand, precedence::kEquality);
  word(e.negated ? " NOT BETWEEN " : " BETWEEN ");
  if (e.low) expr(*e.low, precedence::kComparison);
  word(" AND ");
  if (e.high) expr(*e.high, precedence::kComparison);
}

void Printer::exprNode(const In& e) {
  if (e.operand) expr(*e.operand, precedence::kEquality);
  word(e.negated ? " NOT IN " : " IN ");
  switch (e.kind) {
    case In::Kind::List:
      out_ += '(';
      exprList(e.list);
      out_ += ')';
      break;
    case In::Kind::Select:
      out_ += '(';
      if (e.select) select(*e.select);
      out_ += ')';
      break;
    case In::Kind::Table: qualified(e.table); break;
    case In::Kind::TableFunction:
      qualified(e.table);
      out_ += '(';
      exprList(e.list);
      out_ += ')';
      break;
  }
}

void Printer::exprNode(const NullTest& e) {
  if (e.operand) expr(*e.operand, precedence::kEquality);
  word(e.notNull ? " NOTNULL" : " ISNULL");
}

void Printer::exprNode(const Case& e) {
  word("CASE");
  if (e.operand) {
    out_ += ' ';
    expr(*e.operand);
  }
  for (const WhenThen& branch : e.whens) {
    word(" WHEN ");
    expr(branch.when);
    word(" THEN ");
    expr(branch.then);
  }
  if (e.elseResult) {
    word(" ELSE ");
    expr(*e.elseResult);
  }
  word(" END");
}

void Printer::exprNode(const Cast& e) {
  word("CAST(");
  if (e.operand) expr(*e.operand);
  word(" AS ");
  typeName(e.type);
  out_ += ')';
}

void Printer::exprNode(const Collate& e) {
  if (e.operand) expr(*e.operand, precedence::kCollate);
  word(" COLLATE ");
  ident(e.collation);
}

void Printer::exprNode(const Exists& e) {
  word("EXISTS (");
  if (e.select) select(*e.select);
  out_ += ')';
}

void Printer::exprNode(const Subquery& e) {
  out_ += '(';
  if (e.select) select(*e.select);
  out_ += ')';
}

void Printer::exprNode(const Row& e) {
  out_ += '(';
  exprList(e.items);
  out_ += ')';
}

void Printer::exprNode(const FunctionCall& e) {
  functionName(e.name);
  out_ += '(';
  if (e.star) {
    out_ += '*';
  } else {
    if (e.distinct) word("DISTINCT ");
    exprList(e.args);
    if (!e.orderBy.empty()) {
      word(" ORDER BY ");
      orderBy(e.orderBy);
    }
  }
  out_ += ')';
  if (e.filter) {
    word(" FILTER (WHERE ");
    expr(*e.filter);
    out_ += ')';
  }
  if (e.over) {
    word(" OVER ");
    if (const auto* name = std::get_if<Identifier>(&e.over->window)) {
      ident(*name);
    } else {
      windowSpec(std::get<WindowSpec>(e.over->window));
    }
  }
}

void Printer::exprNode(const Raise& e) {
  word("RAISE(");
  switch (e.kind) {
    case RaiseKind::Ignore: word("IGNORE"); break;
    case RaiseKind::Rollback: word("ROLLBACK"); break;
    case RaiseKind::Abort: word("ABORT"); break;
    case RaiseKind::Fail: word("FAIL"); break;
  }
  if (e.kind != RaiseKind::Ignore && e.message) {
    word(", ");
    expr(*e.message);
  }
  out_ += ')';
}

void Printer::exprList(const std::vector<Expr>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out_ += ", ";
    expr(list[i]);
  }
}

void Printer::typeName(const TypeName& type) {
  out_ += type.name;
  if (type.args.empty()) return;
  out_ += '(';
  for (std::size_t i = 0; i < type.args.size(); ++i) {
    if (i > 0) out_ += ", ";
    out_ += type.args[i];
  }
  out_ += ')';
}

}  // namespace qv::sql::detail
