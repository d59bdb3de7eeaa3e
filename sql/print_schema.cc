// CREATE TABLE, CREATE INDEX and their parts.
#include "sql/printer_impl.h"

namespace qv::sql::detail {
namespace {

std::string_view spelling(ConflictResolution mode) {
  switch (mode) {
    case ConflictResolution::Rollback: return " ON CONFLICT ROLLBACK";
    case ConflictResolution::Abort: return " ON CONFLICT ABORT";
    case ConflictResolution::Fail: return " ON CONFLICT FAIL";
    case ConflictResolution::Ignore: return " ON CONFLICT IGNORE";
    case ConflictResolution::Replace: return " ON CONFLICT REPLACE";
    case ConflictResolution::None: break;
  }
  return "";
}

std::string_view spelling(ForeignKeyActionKind kind) {
  switch (kind) {
    case ForeignKeyActionKind::SetNull: return "SET NULL";
    case ForeignKeyActionKind::SetDefault: return "SET DEFAULT";
    case ForeignKeyActionKind::Cascade: return "CASCADE";
    case ForeignKeyActionKind::Restrict: return "RESTRICT";
    case ForeignKeyActionKind::NoAction: return "NO ACTION";
  }
  return "";
}

// What DEFAULT takes without parentheses: a literal or a signed number.
bool isBareDefault(const Expr& value) {
  if (value.parenthesized) return false;
  if (value.as<Literal>()) return true;
  const auto* unary = value.as<Unary>();
  if (!unary || (unary->op != UnaryOp::Negate && unary->op != UnaryOp::Plus) || !unary->operand) return false;
  const auto* number = unary->operand->as<Literal>();
  return number && !unary->operand->parenthesized &&
         (number->kind == LiteralKind::Integer || number->kind == LiteralKind::Real);
}

}  // namespace

void Printer::statementNode(const CreateTable& s) {
  word(s.temporary ? "CREATE TEMP TABLE " : "CREATE TABLE ");
  if (s.ifNotExists) word("IF NOT EXISTS ");
  qualified(s.name);
  if (s.asSelect) {
    word(" AS ");
    select(*s.asSelect);
    return;
  }
  word(" (");
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    if (i > 0) out_ += ", ";
    columnDef(s.columns[i]);
  }
  for (const TableConstraint& constraint : s.constraints) {
    out_ += ", ";
    tableConstraint(constraint);
  }
  out_ += ')';
  if (s.withoutRowid) word(" WITHOUT ROWID");
  if (s.strict) word(s.withoutRowid ? ", STRICT" : " STRICT");
}

void Printer::statementNode(const CreateIndex& s) {
  word(s.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ");
  if (s.ifNotExists) word("IF NOT EXISTS ");
  qualified(s.name);
  word(" ON ");
  ident(s.table);
  word(" (");
  indexedColumns(s.columns);
  out_ += ')';
  if (s.where) {
    word(" WHERE ");
    expr(*s.where);
  }
}

void Printer::columnDef(const ColumnDef& column) {
  ident(column.name);
  if (column.type) {
    out_ += ' ';
    typeName(*column.type);
  }
  for (const ColumnConstraint& constraint : column.constraints) {
    out_ += ' ';
    columnConstraint(constraint);
  }
}

void Printer::columnConstraint(const ColumnConstraint& c) {
  using Kind = ColumnConstraint::Kind;
  if (c.name) {
    word("CONSTRAINT ");
    ident(*c.name);
    out_ += ' ';
  }
  switch (c.kind) {
    case Kind::PrimaryKey:
      word("PRIMARY KEY");
      if (c.order == SortOrder::Asc) word(" ASC");
      if (c.order == SortOrder::Desc) word(" DESC");
      word(spelling(c.onConflict));
      if (c.autoincrement) word(" AUTOINCREMENT");
      break;
    case Kind::NotNull:
      word("NOT NULL");
      word(spelling(c.onConflict));
      break;
    case Kind::Null:
      word("NULL");
      word(spelling(c.onConflict));
      break;
    case Kind::Unique:
      word("UNIQUE");
      word(spelling(c.onConflict));
      break;
    case Kind::Check:
      word("CHECK (");
      if (c.expr) expr(*c.expr);
      out_ += ')';
      break;
    case Kind::Default:
      word("DEFAULT ");
      if (c.expr) defaultValue(*c.expr);
      break;
    case Kind::Collate:
      word("COLLATE ");
      ident(c.collation);
      break;
    case Kind::References:
      word("REFERENCES ");
      foreignKey(c.foreignKey);
      break;
    case Kind::Generated:
      word(c.generatedAlways ? "GENERATED ALWAYS AS (" : "AS (");
      if (c.expr) expr(*c.expr);
      out_ += ')';
      if (c.storage == GeneratedStorage::Stored) word(" STORED");
      if (c.storage == GeneratedStorage::Virtual) word(" VIRTUAL");
      break;
  }
}

void Printer::defaultValue(const Expr& value) {
  const bool parens = !value.parenthesized && !isBareDefault(value);
  if (parens) out_ += '(';
  expr(value);
  if (parens) out_ += ')';
}

void Printer::tableConstraint(const TableConstraint& c) {
  using Kind = TableConstraint::Kind;
  if (c.name) {
    word("CONSTRAINT ");
    ident(*c.name);
    out_ += ' ';
  }
  switch (c.kind) {
    case Kind::PrimaryKey:
      word("PRIMARY KEY (");
      indexedColumns(c.columns);
      if (c.autoincrement) word(" AUTOINCREMENT");
      out_ += ')';
      word(spelling(c.onConflict));
      break;
    case Kind::Unique:
      word("UNIQUE (");
      indexedColumns(c.columns);
      out_ += ')';
      word(spelling(c.onConflict));
      break;
    case Kind::Check:
      word("CHECK (");
      if (c.check) expr(*c.check);
      out_ += ')';
      break;
    case Kind::ForeignKey:
      word("FOREIGN KEY ");
      identList(c.foreignColumns);
      word(" REFERENCES ");
      foreignKey(c.foreignKey);
      break;
  }
}

void Printer::foreignKey(const ForeignKeyClause& fk) {
  ident(fk.table);
  if (!fk.columns.empty()) {
    out_ += ' ';
    identList(fk.columns);
  }
  for (const ForeignKeyAction& action : fk.actions) {
    word(action.onDelete ? " ON DELETE " : " ON UPDATE ");
    word(spelling(action.kind));
  }
  for (const Identifier& match : fk.matches) {
    word(" MATCH ");
    ident(match);
  }
  if (fk.deferral == Deferral::NotDeferrable) word(" NOT DEFERRABLE");
  if (fk.deferral == Deferral::Deferrable) word(" DEFERRABLE");
  if (fk.deferral != Deferral::None && fk.initially == Initially::Deferred) word(" INITIALLY DEFERRED");
  if (fk.deferral != Deferral::None && fk.initially == Initially::Immediate) word(" INITIALLY IMMEDIATE");
}

void Printer::indexedColumns(const std::vector<IndexedColumn>& columns) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out_ += ", ";
    expr(columns[i].expr);
    if (columns[i].order == SortOrder::Asc) word(" ASC");
    if (columns[i].order == SortOrder::Desc) word(" DESC");
  }
}

}  // namespace qv::sql::detail
