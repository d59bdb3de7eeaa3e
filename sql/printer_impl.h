// Internal to the printer: one output buffer and a function per node kind,
// split over printer.cc (names, statements), print_expr.cc, print_select.cc
// and print_schema.cc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sql/ast.h"

namespace qv::sql::detail {

// Appends the text between two quotes, each quote inside it doubled.
void appendQuoted(std::string& out, std::string_view text, char quote);

class Printer {
 public:
  std::string take() { return std::move(out_); }

  void statement(const Statement& s);
  void select(const Select& s);
  void expr(const Expr& e, int requiredPrecedence = 0);

 private:
  // --- names and small parts (printer.cc)
  void word(std::string_view text) { out_ += text; }
  void ident(const Identifier& id);
  void functionName(const Identifier& id);
  void qualified(const QualifiedName& name);
  void identList(const std::vector<Identifier>& names);  // "(a, b)"
  void conflictMode(std::string_view prefix, ConflictResolution mode);

  // --- statements (printer.cc)
  void statementNode(const Select& s) { select(s); }
  void statementNode(const Insert& s);
  void statementNode(const Update& s);
  void statementNode(const Delete& s);
  void statementNode(const CreateTable& s);
  void statementNode(const CreateIndex& s);
  void statementNode(const Drop& s);
  void statementNode(const AlterTable& s);
  void statementNode(const Begin& s);
  void statementNode(const Commit& s);
  void statementNode(const Rollback& s);
  void statementNode(const Savepoint& s);
  void statementNode(const Release& s);
  void statementNode(const Pragma& s);
  void statementNode(const Vacuum& s);
  void statementNode(const Attach& s);
  void statementNode(const Detach& s);
  void setClauses(const std::vector<SetClause>& set);
  void upsert(const UpsertClause& upsert);
  void returning(const std::vector<ResultColumn>& columns);
  void orderAndLimit(const std::vector<OrderingTerm>& orderBy, const std::optional<Expr>& limit,
                     const std::optional<Expr>& offset, bool limitWithComma);
  void indexHint(const std::optional<IndexHint>& hint);

  // --- expressions (print_expr.cc)
  void exprNode(const Literal& e);
  void exprNode(const Placeholder& e);
  void exprNode(const ColumnRef& e);
  void exprNode(const Unary& e);
  void exprNode(const Binary& e);
  void exprNode(const Like& e);
  void exprNode(const Between& e);
  void exprNode(const In& e);
  void exprNode(const NullTest& e);
  void exprNode(const Case& e);
  void exprNode(const Cast& e);
  void exprNode(const Collate& e);
  void exprNode(const Exists& e);
  void exprNode(const Subquery& e);
  void exprNode(const Row& e);
  void exprNode(const FunctionCall& e);
  void exprNode(const Raise& e);
  void exprList(const std::vector<Expr>& list);
  void typeName(const TypeName& type);

  // --- SELECT (print_select.cc)
  void with(const WithClause& w);
  void core(const SelectCore& c);
  void valuesRows(const std::vector<std::vector<Expr>>& rows);
  void resultColumns(const std::vector<ResultColumn>& columns);
  void join(const JoinClause& j);
  void tableSource(const TableSource& source);
  void alias(const std::optional<Identifier>& alias);
  void orderBy(const std::vector<OrderingTerm>& terms);
  void windowSpec(const WindowSpec& spec);
  void frameBound(const FrameBound& bound);

  // --- schema (print_schema.cc)
  void columnDef(const ColumnDef& column);
  void columnConstraint(const ColumnConstraint& c);
  void defaultValue(const Expr& value);
  void tableConstraint(const TableConstraint& c);
  void foreignKey(const ForeignKeyClause& fk);
  void indexedColumns(const std::vector<IndexedColumn>& columns);

  std::string out_;
};

}  // namespace qv::sql::detail
