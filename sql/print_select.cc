// SELECT and its parts.
#include "sql/precedence.h"
#include "sql/printer_impl.h"

namespace qv::sql::detail {
namespace {

std::string_view spelling(CompoundOp op) {
  switch (op) {
    case CompoundOp::Union: return " UNION ";
    case CompoundOp::UnionAll: return " UNION ALL ";
    case CompoundOp::Intersect: return " INTERSECT ";
    case CompoundOp::Except: return " EXCEPT ";
  }
  return "";
}

std::string_view spelling(JoinKind kind) {
  switch (kind) {
    case JoinKind::Comma: return ", ";
    case JoinKind::Inner: return "JOIN ";
    case JoinKind::Left: return "LEFT JOIN ";
    case JoinKind::Right: return "RIGHT JOIN ";
    case JoinKind::Full: return "FULL JOIN ";
    case JoinKind::Cross: return "CROSS JOIN ";
  }
  return "";
}

}  // namespace

void Printer::select(const Select& s) {
  if (s.with) with(*s.with);
  core(s.core);
  for (const CompoundPart& part : s.compounds) {
    word(spelling(part.op));
    core(part.core);
  }
  orderAndLimit(s.orderBy, s.limit, s.offset, s.limitWithComma);
}

void Printer::with(const WithClause& w) {
  word(w.recursive ? "WITH RECURSIVE " : "WITH ");
  for (std::size_t i = 0; i < w.tables.size(); ++i) {
    if (i > 0) out_ += ", ";
    const CommonTableExpr& cte = w.tables[i];
    ident(cte.name);
    if (!cte.columns.empty()) identList(cte.columns);
    word(" AS ");
    if (cte.materialization == Materialization::Materialized) word("MATERIALIZED ");
    if (cte.materialization == Materialization::NotMaterialized) word("NOT MATERIALIZED ");
    out_ += '(';
    if (cte.select) select(*cte.select);
    out_ += ')';
  }
  out_ += ' ';
}

void Printer::core(const SelectCore& c) {
  if (c.isValues) {
    valuesRows(c.values);
    return;
  }
  word("SELECT ");
  if (c.distinct == Distinctness::Distinct) word("DISTINCT ");
  if (c.distinct == Distinctness::All) word("ALL ");
  resultColumns(c.columns);
  if (c.from) {
    word(" FROM ");
    join(*c.from);
  }
  if (c.where) {
    word(" WHERE ");
    expr(*c.where);
  }
  if (!c.groupBy.empty()) {
    word(" GROUP BY ");
    exprList(c.groupBy);
  }
  if (c.having) {
    word(" HAVING ");
    expr(*c.having);
  }
  if (!c.windows.empty()) {
    word(" WINDOW ");
    for (std::size_t i = 0; i < c.windows.size(); ++i) {
      if (i > 0) out_ += ", ";
      ident(c.windows[i].name);
      word(" AS ");
      windowSpec(c.windows[i].spec);
    }
  }
}

void Printer::valuesRows(const std::vector<std::vector<Expr>>& rows) {
  word("VALUES ");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out_ += ", ";
    out_ += '(';
    exprList(rows[i]);
    out_ += ')';
  }
}

void Printer::resultColumns(const std::vector<ResultColumn>& columns) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out_ += ", ";
    const ResultColumn& column = columns[i];
    switch (column.kind) {
      case ResultColumn::Kind::Star: out_ += '*'; break;
      case ResultColumn::Kind::TableStar:
        if (column.table) ident(*column.table);
        out_ += ".*";
        break;
      case ResultColumn::Kind::Expression:
        if (column.expr) expr(*column.expr);
        alias(column.alias);
        break;
    }
  }
}

void Printer::join(const JoinClause& j) {
  tableSource(j.first);
  for (const JoinPart& part : j.joins) {
    if (part.kind != JoinKind::Comma) out_ += ' ';
    if (part.natural) word("NATURAL ");
    word(spelling(part.kind));
    tableSource(part.source);
    if (part.on) {
      word(" ON ");
      expr(*part.on);
    }
    if (!part.usingColumns.empty()) {
      word(" USING ");
      identList(part.usingColumns);
    }
  }
}

void Printer::tableSource(const TableSource& source) {
  if (const auto* table = std::get_if<TableRef>(&source)) {
    qualified(table->name);
    alias(table->alias);
    indexHint(table->indexHint);
  } else if (const auto* function = std::get_if<TableFunctionRef>(&source)) {
    qualified(function->name);
    out_ += '(';
    exprList(function->args);
    out_ += ')';
    alias(function->alias);
  } else if (const auto* sub = std::get_if<SubqueryRef>(&source)) {
    out_ += '(';
    if (sub->select) select(*sub->select);
    out_ += ')';
    alias(sub->alias);
  } else if (const auto* paren = std::get_if<ParenJoinRef>(&source)) {
    out_ += '(';
    if (paren->join) join(*paren->join);
    out_ += ')';
  }
}

void Printer::alias(const std::optional<Identifier>& name) {
  if (!name) return;
  word(" AS ");
  ident(*name);
}

void Printer::orderBy(const std::vector<OrderingTerm>& terms) {
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out_ += ", ";
    const OrderingTerm& term = terms[i];
    expr(term.expr);
    if (term.order == SortOrder::Asc) word(" ASC");
    if (term.order == SortOrder::Desc) word(" DESC");
    if (term.nulls == NullsOrder::First) word(" NULLS FIRST");
    if (term.nulls == NullsOrder::Last) word(" NULLS LAST");
  }
}

void Printer::windowSpec(const WindowSpec& spec) {
  out_ += '(';
  const std::size_t start = out_.size();
  const auto separate = [&] {
    if (out_.size() > start) out_ += ' ';
  };
  if (spec.baseWindow) ident(*spec.baseWindow);
  if (!spec.partitionBy.empty()) {
    separate();
    word("PARTITION BY ");
    exprList(spec.partitionBy);
  }
  if (!spec.orderBy.empty()) {
    separate();
    word("ORDER BY ");
    orderBy(spec.orderBy);
  }
  if (spec.frame) {
    separate();
    const FrameSpec& frame = *spec.frame;
    switch (frame.unit) {
      case FrameUnit::Rows: word("ROWS "); break;
      case FrameUnit::Range: word("RANGE "); break;
      case FrameUnit::Groups: word("GROUPS "); break;
    }
    if (frame.end) {
      word("BETWEEN ");
      frameBound(frame.start);
      word(" AND ");
      frameBound(*frame.end);
    } else {
      frameBound(frame.start);
    }
    switch (frame.exclude) {
      case FrameExclude::NoOthers: word(" EXCLUDE NO OTHERS"); break;
      case FrameExclude::CurrentRow: word(" EXCLUDE CURRENT ROW"); break;
      case FrameExclude::Group: word(" EXCLUDE GROUP"); break;
      case FrameExclude::Ties: word(" EXCLUDE TIES"); break;
      case FrameExclude::None: break;
    }
  }
  out_ += ')';
}

void Printer::frameBound(const FrameBound& bound) {
  switch (bound.kind) {
    case FrameBoundKind::UnboundedPreceding: word("UNBOUNDED PRECEDING"); return;
    case FrameBoundKind::UnboundedFollowing: word("UNBOUNDED FOLLOWING"); return;
    case FrameBoundKind::CurrentRow: word("CURRENT ROW"); return;
    case FrameBoundKind::Preceding:
    case FrameBoundKind::Following: break;
  }
  if (bound.offset) expr(*bound.offset, precedence::kNot);
  word(bound.kind == FrameBoundKind::Preceding ? " PRECEDING" : " FOLLOWING");
}

}  // namespace qv::sql::detail
