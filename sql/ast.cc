#include "sql/ast.h"

namespace qv::sql {
namespace {

// Children are visited in the order the printer writes them, which is the
// order of the source text.
class Walker {
 public:
  explicit Walker(Visitor& visitor) : visitor_(visitor) {}

  void statement(Statement& s) {
    std::visit([this](auto& node) { statementNode(node); }, s.node);
  }

  void select(Select& s) {
    if (!visitor_.visitSelect(s)) return;
    if (s.with) with(*s.with);
    core(s.core);
    for (auto& part : s.compounds) core(part.core);
    orderBy(s.orderBy);
    limit(s.limit, s.offset, s.limitWithComma);
  }

  void expr(Expr& e) {
    if (!visitor_.visitExpr(e)) return;
    std::visit([this](auto& node) { exprNode(node); }, e.node);
  }

 private:
  // --- statements

  void statementNode(Select& s) { select(s); }

  void statementNode(Insert& s) {
    if (s.with) with(*s.with);
    for (auto& row : s.values) exprs(row);
    if (s.select) select(*s.select);
    for (auto& upsert : s.upserts) {
      indexedColumns(upsert.target);
      optionalExpr(upsert.targetWhere);
      setClauses(upsert.set);
      optionalExpr(upsert.where);
    }
    resultColumns(s.returning);
  }

  void statementNode(Update& s) {
    if (s.with) with(*s.with);
    setClauses(s.set);
    if (s.from) join(*s.from);
    optionalExpr(s.where);
    resultColumns(s.returning);
    orderBy(s.orderBy);
    limit(s.limit, s.offset, s.limitWithComma);
  }

  void statementNode(Delete& s) {
    if (s.with) with(*s.with);
    optionalExpr(s.where);
    resultColumns(s.returning);
    orderBy(s.orderBy);
    limit(s.limit, s.offset, s.limitWithComma);
  }

  void statementNode(CreateTable& s) {
    for (auto& column : s.columns) columnDef(column);
    for (auto& constraint : s.constraints) {
      indexedColumns(constraint.columns);
      optionalExpr(constraint.check);
    }
    if (s.asSelect) select(*s.asSelect);
  }

  void statementNode(CreateIndex& s) {
    indexedColumns(s.columns);
    optionalExpr(s.where);
  }

  void statementNode(AlterTable& s) {
    if (s.kind == AlterTable::Kind::AddColumn) columnDef(s.columnDef);
  }

  void statementNode(Vacuum& s) { optionalExpr(s.into); }

  void statementNode(Attach& s) {
    expr(s.file);
    expr(s.schema);
  }

  template <class T>
  void statementNode(T&) {}

  // --- expressions

  void exprNode(Unary& e) { boxed(e.operand); }

  void exprNode(Binary& e) {
    boxed(e.left);
    boxed(e.right);
  }

  void exprNode(Like& e) {
    boxed(e.left);
    boxed(e.pattern);
    boxed(e.escape);
  }

  void exprNode(Between& e) {
    boxed(e.operand);
    boxed(e.low);
    boxed(e.high);
  }

  void exprNode(In& e) {
    boxed(e.operand);
    exprs(e.list);
    if (e.select) select(*e.select);
  }

  void exprNode(NullTest& e) { boxed(e.operand); }

  void exprNode(Case& e) {
    boxed(e.operand);
    for (auto& when : e.whens) {
      expr(when.when);
      expr(when.then);
    }
    boxed(e.elseResult);
  }

  void exprNode(Cast& e) { boxed(e.operand); }
  void exprNode(Collate& e) { boxed(e.operand); }
  void exprNode(Exists& e) { if (e.select) select(*e.select); }
  void exprNode(Subquery& e) { if (e.select) select(*e.select); }
  void exprNode(Row& e) { exprs(e.items); }

  void exprNode(FunctionCall& e) {
    exprs(e.args);
    orderBy(e.orderBy);
    boxed(e.filter);
    if (e.over) {
      if (auto* spec = std::get_if<WindowSpec>(&e.over->window)) windowSpec(*spec);
    }
  }

  void exprNode(Raise& e) { boxed(e.message); }

  template <class T>
  void exprNode(T&) {}

  // --- parts

  void with(WithClause& w) {
    for (auto& cte : w.tables) {
      if (!visitor_.visitCommonTableExpr(cte)) continue;
      if (cte.select) select(*cte.select);
    }
  }

  void core(SelectCore& c) {
    if (!visitor_.visitSelectCore(c)) return;
    for (auto& row : c.values) exprs(row);
    resultColumns(c.columns);
    if (c.from) join(*c.from);
    optionalExpr(c.where);
    exprs(c.groupBy);
    optionalExpr(c.having);
    for (auto& window : c.windows) windowSpec(window.spec);
  }

  void join(JoinClause& j) {
    tableSource(j.first);
    for (auto& part : j.joins) {
      tableSource(part.source);
      optionalExpr(part.on);
    }
  }

  void tableSource(TableSource& source) {
    if (!visitor_.visitTableSource(source)) return;
    if (auto* function = std::get_if<TableFunctionRef>(&source)) {
      exprs(function->args);
    } else if (auto* sub = std::get_if<SubqueryRef>(&source)) {
      if (sub->select) select(*sub->select);
    } else if (auto* paren = std::get_if<ParenJoinRef>(&source)) {
      if (paren->join) join(*paren->join);
    }
  }

  void windowSpec(WindowSpec& w) {
    exprs(w.partitionBy);
    orderBy(w.orderBy);
    if (w.frame) {
      boxed(w.frame->start.offset);
      if (w.frame->end) boxed(w.frame->end->offset);
    }
  }

  void columnDef(ColumnDef& c) {
    for (auto& constraint : c.constraints) optionalExpr(constraint.expr);
  }

  void resultColumns(std::vector<ResultColumn>& columns) {
    for (auto& column : columns) optionalExpr(column.expr);
  }

  void setClauses(std::vector<SetClause>& set) {
    for (auto& clause : set) expr(clause.value);
  }

  void indexedColumns(std::vector<IndexedColumn>& columns) {
    for (auto& column : columns) expr(column.expr);
  }

  void orderBy(std::vector<OrderingTerm>& terms) {
    for (auto& term : terms) expr(term.expr);
  }

  void exprs(std::vector<Expr>& list) {
    for (auto& e : list) expr(e);
  }

  void limit(std::optional<Expr>& count, std::optional<Expr>& offset, bool withComma) {
    if (withComma) {
      optionalExpr(offset);
      optionalExpr(count);
    } else {
      optionalExpr(count);
      optionalExpr(offset);
    }
  }

  void optionalExpr(std::optional<Expr>& e) {
    if (e) expr(*e);
  }

  void boxed(Box<Expr>& e) {
    if (e) expr(*e);
  }

  Visitor& visitor_;
};

}  // namespace

void walk(Statement& statement, Visitor& visitor) { Walker(visitor).statement(statement); }
void walk(Select& select, Visitor& visitor) { Walker(visitor).select(select); }
void walk(Expr& expr, Visitor& visitor) { Walker(visitor).expr(expr); }

}  // namespace qv::sql
