// SELECT and its parts: WITH, FROM and joins, ORDER BY, LIMIT, windows.
#include "sql/parser_impl.h"
#include "sql/precedence.h"

namespace qv::sql::detail {

bool Parser::startsSelect(std::size_t ahead) const {
  return is(Keyword::Select, ahead) || is(Keyword::Values, ahead) || is(Keyword::With, ahead);
}

Select Parser::select() {
  DepthGuard guard(*this);
  std::optional<WithClause> with;
  if (is(Keyword::With)) with = withClause();
  return selectAfterWith(std::move(with));
}

Select Parser::selectAfterWith(std::optional<WithClause> with) {
  Select result;
  result.with = std::move(with);
  // Parts are filled in place: a select is large, and nesting multiplies it.
  selectCore(result.core);
  while (std::optional<CompoundOp> op = compoundOperator()) {
    CompoundPart& part = result.compounds.emplace_back();
    part.op = *op;
    selectCore(part.core);
  }
  if (is(Keyword::Order)) result.orderBy = orderBy();
  if (is(Keyword::Limit)) limit(result.limit, result.offset, result.limitWithComma);
  return result;
}

std::optional<CompoundOp> Parser::compoundOperator() {
  if (accept(Keyword::Union)) return accept(Keyword::All) ? CompoundOp::UnionAll : CompoundOp::Union;
  if (accept(Keyword::Intersect)) return CompoundOp::Intersect;
  if (accept(Keyword::Except)) return CompoundOp::Except;
  return std::nullopt;
}

void Parser::selectCore(SelectCore& core) {
  if (accept(Keyword::Values)) {
    core.isValues = true;
    core.values = valuesRows();
    return;
  }
  expect(Keyword::Select, "SELECT");
  if (accept(Keyword::Distinct)) {
    core.distinct = Distinctness::Distinct;
  } else if (accept(Keyword::All)) {
    core.distinct = Distinctness::All;
  }
  core.columns = resultColumns();
  if (accept(Keyword::From)) core.from = joinClause();
  if (accept(Keyword::Where)) core.where = expr();
  if (accept(Keyword::Group)) {
    expect(Keyword::By, "BY");
    core.groupBy = exprList();
  }
  if (accept(Keyword::Having)) core.having = expr();
  if (startsWindowClause()) core.windows = windows();
}

// "(a, b), (c, d)" after VALUES; rows of one length.
std::vector<std::vector<Expr>> Parser::valuesRows() {
  std::vector<std::vector<Expr>> rows;
  do {
    expect(Punct::LParen, "(");
    rows.push_back(exprList());
    expect(Punct::RParen, ")");
    if (rows.back().size() != rows.front().size()) fail("all VALUES must have the same number of terms");
  } while (accept(Punct::Comma));
  return rows;
}

std::vector<ResultColumn> Parser::resultColumns() {
  std::vector<ResultColumn> columns;
  do {
    resultColumn(columns.emplace_back());
  } while (accept(Punct::Comma));
  return columns;
}

void Parser::resultColumn(ResultColumn& column) {
  if (accept(Punct::Star)) {
    column.kind = ResultColumn::Kind::Star;
    return;
  }
  if (isName() && is(Punct::Dot, 1) && is(Punct::Star, 2)) {
    column.kind = ResultColumn::Kind::TableStar;
    column.table = name();
    advance();
    advance();
    return;
  }
  column.kind = ResultColumn::Kind::Expression;
  column.expr = expr();
  column.alias = alias(false);
}

JoinClause Parser::joinClause() {
  JoinClause join;
  join.first = tableSource();
  while (true) {
    JoinPart part;
    if (!joinOperator(part)) break;
    part.source = tableSource();
    if (accept(Keyword::On)) {
      part.on = expr();
    } else if (is(Keyword::Using)) {
      advance();
      part.usingColumns = nameList();
    }
    join.joins.push_back(std::move(part));
  }
  return join;
}

// ',' | [NATURAL] [LEFT|RIGHT|FULL [OUTER] | INNER | CROSS] JOIN
bool Parser::joinOperator(JoinPart& part) {
  if (accept(Punct::Comma)) {
    part.kind = JoinKind::Comma;
    return true;
  }
  const std::size_t start = pos_;
  part.natural = accept(Keyword::Natural);
  if (accept(Keyword::Left)) {
    part.kind = JoinKind::Left;
    accept(Keyword::Outer);
  } else if (accept(Keyword::Right)) {
    part.kind = JoinKind::Right;
    accept(Keyword::Outer);
  } else if (accept(Keyword::Full)) {
    part.kind = JoinKind::Full;
    accept(Keyword::Outer);
  } else if (accept(Keyword::Inner)) {
    part.kind = JoinKind::Inner;
  } else if (accept(Keyword::Cross)) {
    part.kind = JoinKind::Cross;
  } else {
    part.kind = JoinKind::Inner;
  }
  if (accept(Keyword::Join)) return true;
  if (pos_ != start) failExpected("JOIN");
  return false;
}

TableSource Parser::tableSource() {
  if (accept(Punct::LParen)) {
    DepthGuard guard(*this);
    if (startsSelect()) {
      SubqueryRef sub{select(), std::nullopt};
      expect(Punct::RParen, ")");
      sub.alias = alias(false);
      return sub;
    }
    ParenJoinRef paren{joinClause()};
    expect(Punct::RParen, ")");
    return paren;
  }
  QualifiedName name = qualifiedName("a table name");
  if (accept(Punct::LParen)) {
    TableFunctionRef function;
    function.name = std::move(name);
    if (!is(Punct::RParen)) function.args = exprList();
    expect(Punct::RParen, ")");
    function.alias = alias(false);
    return function;
  }
  TableRef table;
  table.name = std::move(name);
  table.alias = alias(false);
  table.indexHint = indexHint();
  return table;
}

std::optional<IndexHint> Parser::indexHint() {
  if (accept(Keyword::Indexed)) {
    expect(Keyword::By, "BY");
    return IndexHint{false, nameOrString("an index name")};
  }
  if (is(Keyword::Not) && is(Keyword::Indexed, 1)) {
    advance();
    advance();
    return IndexHint{true, std::nullopt};
  }
  return std::nullopt;
}

WithClause Parser::withClause() {
  expect(Keyword::With, "WITH");
  WithClause with;
  with.recursive = accept(Keyword::Recursive);
  do {
    CommonTableExpr cte;
    cte.name = nameOrString("a table name");
    if (is(Punct::LParen)) cte.columns = nameList();
    expect(Keyword::As, "AS");
    if (accept(Keyword::Materialized)) {
      cte.materialization = Materialization::Materialized;
    } else if (is(Keyword::Not) && is(Keyword::Materialized, 1)) {
      advance();
      advance();
      cte.materialization = Materialization::NotMaterialized;
    }
    expect(Punct::LParen, "(");
    cte.select = select();
    expect(Punct::RParen, ")");
    with.tables.push_back(std::move(cte));
  } while (accept(Punct::Comma));
  return with;
}

std::vector<OrderingTerm> Parser::orderBy() {
  expect(Keyword::Order, "ORDER");
  expect(Keyword::By, "BY");
  std::vector<OrderingTerm> terms;
  do {
    terms.push_back(orderingTerm());
  } while (accept(Punct::Comma));
  return terms;
}

OrderingTerm Parser::orderingTerm() {
  OrderingTerm term;
  term.expr = expr();
  if (accept(Keyword::Asc)) {
    term.order = SortOrder::Asc;
  } else if (accept(Keyword::Desc)) {
    term.order = SortOrder::Desc;
  }
  if (accept(Keyword::Nulls)) {
    if (accept(Keyword::First)) {
      term.nulls = NullsOrder::First;
    } else {
      expect(Keyword::Last, "FIRST or LAST");
      term.nulls = NullsOrder::Last;
    }
  }
  return term;
}

// LIMIT a [OFFSET b | , b]; "LIMIT a, b" means offset a, limit b.
void Parser::limit(std::optional<Expr>& count, std::optional<Expr>& offset, bool& withComma) {
  expect(Keyword::Limit, "LIMIT");
  Expr first = expr();
  if (accept(Keyword::Offset)) {
    count = std::move(first);
    offset = expr();
  } else if (accept(Punct::Comma)) {
    withComma = true;
    offset = std::move(first);
    count = expr();
  } else {
    count = std::move(first);
  }
}

std::vector<NamedWindow> Parser::windows() {
  expect(Keyword::Window, "WINDOW");
  std::vector<NamedWindow> result;
  do {
    NamedWindow window;
    window.name = name("a window name");
    expect(Keyword::As, "AS");
    window.spec = windowSpec();
    result.push_back(std::move(window));
  } while (accept(Punct::Comma));
  return result;
}

// "(" [base] [PARTITION BY ..] [ORDER BY ..] [frame] ")"
WindowSpec Parser::windowSpec() {
  DepthGuard guard(*this);
  expect(Punct::LParen, "(");
  WindowSpec spec;
  if (isName() && !is(Keyword::Partition) && !is(Keyword::Range) && !is(Keyword::Rows) && !is(Keyword::Groups)) {
    spec.baseWindow = name();
  }
  if (accept(Keyword::Partition)) {
    expect(Keyword::By, "BY");
    spec.partitionBy = exprList();
  }
  if (is(Keyword::Order)) spec.orderBy = orderBy();
  if (is(Keyword::Range) || is(Keyword::Rows) || is(Keyword::Groups)) spec.frame = frameSpec();
  expect(Punct::RParen, ")");
  return spec;
}

FrameSpec Parser::frameSpec() {
  FrameSpec frame;
  if (accept(Keyword::Range)) {
    frame.unit = FrameUnit::Range;
  } else if (accept(Keyword::Rows)) {
    frame.unit = FrameUnit::Rows;
  } else {
    expect(Keyword::Groups, "RANGE, ROWS or GROUPS");
    frame.unit = FrameUnit::Groups;
  }
  if (accept(Keyword::Between)) {
    frame.start = frameBound();
    expect(Keyword::And, "AND");
    frame.end = frameBound();
  } else {
    frame.start = frameBound();
  }
  if (accept(Keyword::Exclude)) {
    if (accept(Keyword::No)) {
      expect(Keyword::Others, "OTHERS");
      frame.exclude = FrameExclude::NoOthers;
    } else if (accept(Keyword::Current)) {
      expect(Keyword::Row, "ROW");
      frame.exclude = FrameExclude::CurrentRow;
    } else if (accept(Keyword::Group)) {
      frame.exclude = FrameExclude::Group;
    } else {
      expect(Keyword::Ties, "NO OTHERS, CURRENT ROW, GROUP or TIES");
      frame.exclude = FrameExclude::Ties;
    }
  }
  return frame;
}

FrameBound Parser::frameBound() {
  FrameBound bound;
  if (is(Keyword::Unbounded)) {
    advance();
    if (accept(Keyword::Preceding)) {
      bound.kind = FrameBoundKind::UnboundedPreceding;
    } else {
      expect(Keyword::Following, "PRECEDING or FOLLOWING");
      bound.kind = FrameBoundKind::UnboundedFollowing;
    }
    return bound;
  }
  if (is(Keyword::Current) && is(Keyword::Row, 1)) {
    advance();
    advance();
    bound.kind = FrameBoundKind::CurrentRow;
    return bound;
  }
  // Above AND, so that "BETWEEN 1 PRECEDING AND ..." keeps its AND.
  bound.offset = expr(precedence::kNot);
  if (accept(Keyword::Preceding)) {
    bound.kind = FrameBoundKind::Preceding;
  } else {
    expect(Keyword::Following, "PRECEDING or FOLLOWING");
    bound.kind = FrameBoundKind::Following;
  }
  return bound;
}

OverClause Parser::overClause() {
  if (is(Punct::LParen)) return OverClause{windowSpec()};
  return OverClause{name("a window name")};
}

}  // namespace qv::sql::detail
