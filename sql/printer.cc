#include "sql/printer.h"

#include "sql/lexer.h"
#include "sql/printer_impl.h"

namespace qv::sql {
namespace {

bool isWordShaped(std::string_view name) {
  if (name.empty()) return false;
  const auto startChar = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!startChar(name.front())) return false;
  for (char c : name) {
    if (!startChar(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string_view conflictName(ConflictResolution mode) {
  switch (mode) {
    case ConflictResolution::Rollback: return "ROLLBACK";
    case ConflictResolution::Abort: return "ABORT";
    case ConflictResolution::Fail: return "FAIL";
    case ConflictResolution::Ignore: return "IGNORE";
    case ConflictResolution::Replace: return "REPLACE";
    case ConflictResolution::None: break;
  }
  return "";
}

}  // namespace

std::string quoteIdentifier(std::string_view name) {
  std::string out;
  detail::appendQuoted(out, name, '"');
  return out;
}

std::string quoteString(std::string_view text) {
  std::string out;
  detail::appendQuoted(out, text, '\'');
  return out;
}

bool isPlainIdentifier(std::string_view name) { return isWordShaped(name) && keywordOf(name) == Keyword::None; }

std::string printStatement(const Statement& statement) {
  detail::Printer printer;
  printer.statement(statement);
  return printer.take();
}

std::string printSelect(const Select& select) {
  detail::Printer printer;
  printer.select(select);
  return printer.take();
}

std::string printExpr(const Expr& expr) {
  detail::Printer printer;
  printer.expr(expr);
  return printer.take();
}

namespace detail {

void appendQuoted(std::string& out, std::string_view text, char quote) {
  out.reserve(out.size() + text.size() + 2);
  out += quote;
  std::size_t from = 0;
  for (std::size_t at = text.find(quote); at != std::string_view::npos; at = text.find(quote, from)) {
    out.append(text, from, at + 1 - from);
    out += quote;
    from = at + 1;
  }
  out.append(text, from);
  out += quote;
}

// ---------------------------------------------------------------------------
// Names

void Printer::ident(const Identifier& id) {
  if (id.quoted || !isPlainIdentifier(id.name)) {
    appendQuoted(out_, id.name, '"');
  } else {
    out_ += id.name;
  }
}

// Before "(" the parser reads any unreserved word as a function name, so
// "replace(...)" and "date(...)" need no quotes; CAST and RAISE would be read
// as their own syntax.
void Printer::functionName(const Identifier& id) {
  const Keyword keyword = keywordOf(id.name);
  const bool plain = isWordShaped(id.name) && !isReservedWord(id.name) && keyword != Keyword::Cast &&
                     keyword != Keyword::Raise;
  if (id.quoted || !plain) {
    appendQuoted(out_, id.name, '"');
  } else {
    out_ += id.name;
  }
}

void Printer::qualified(const QualifiedName& name) {
  if (name.schema) {
    ident(*name.schema);
    out_ += '.';
  }
  ident(name.name);
}

void Printer::identList(const std::vector<Identifier>& names) {
  out_ += '(';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out_ += ", ";
    ident(names[i]);
  }
  out_ += ')';
}

void Printer::conflictMode(std::string_view prefix, ConflictResolution mode) {
  if (mode == ConflictResolution::None) return;
  out_ += prefix;
  out_ += conflictName(mode);
}

// ---------------------------------------------------------------------------
// Statements

void Printer::statement(const Statement& s) {
  std::visit([this](const auto& node) { statementNode(node); }, s.node);
}

void Printer::statementNode(const Insert& s) {
  if (s.with) with(*s.with);
  if (s.replaceVerb) {
    word("REPLACE");
  } else {
    word("INSERT");
    conflictMode(" OR ", s.orMode);
  }
  word(" INTO ");
  qualified(s.table);
  if (s.alias) {
    word(" AS ");
    ident(*s.alias);
  }
  if (!s.columns.empty()) {
    out_ += ' ';
    identList(s.columns);
  }
  switch (s.sourceKind) {
    case InsertSourceKind::Values:
      out_ += ' ';
      valuesRows(s.values);
      break;
    case InsertSourceKind::Select:
      out_ += ' ';
      if (s.select) select(*s.select);
      break;
    case InsertSourceKind::DefaultValues: word(" DEFAULT VALUES"); break;
  }
  for (const UpsertClause& clause : s.upserts) upsert(clause);
  returning(s.returning);
}

void Printer::upsert(const UpsertClause& clause) {
  word(" ON CONFLICT");
  if (!clause.target.empty()) {
    word(" (");
    indexedColumns(clause.target);
    out_ += ')';
    if (clause.targetWhere) {
      word(" WHERE ");
      expr(*clause.targetWhere);
    }
  }
  if (clause.action == UpsertClause::Action::Nothing) {
    word(" DO NOTHING");
    return;
  }
  word(" DO UPDATE SET ");
  setClauses(clause.set);
  if (clause.where) {
    word(" WHERE ");
    expr(*clause.where);
  }
}

void Printer::statementNode(const Update& s) {
  if (s.with) with(*s.with);
  word("UPDATE ");
  conflictMode("OR ", s.orMode);
  if (s.orMode != ConflictResolution::None) out_ += ' ';
  qualified(s.table);
  if (s.alias) {
    word(" AS ");
    ident(*s.alias);
  }
  indexHint(s.indexHint);
  word(" SET ");
  setClauses(s.set);
  if (s.from) {
    word(" FROM ");
    join(*s.from);
  }
  if (s.where) {
    word(" WHERE ");
    expr(*s.where);
  }
  returning(s.returning);
  orderAndLimit(s.orderBy, s.limit, s.offset, s.limitWithComma);
}

void Printer::statementNode(const Delete& s) {
  if (s.with) with(*s.with);
  word("DELETE FROM ");
  qualified(s.table);
  if (s.alias) {
    word(" AS ");
    ident(*s.alias);
  }
  indexHint(s.indexHint);
  if (s.where) {
    word(" WHERE ");
    expr(*s.where);
  }
  returning(s.returning);
  orderAndLimit(s.orderBy, s.limit, s.offset, s.limitWithComma);
}

void Printer::setClauses(const std::vector<SetClause>& set) {
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i > 0) out_ += ", ";
    const SetClause& clause = set[i];
    if (clause.columns.size() == 1) {
      ident(clause.columns.front());
    } else {
      identList(clause.columns);
    }
    word(" = ");
    expr(clause.value);
  }
}

void Printer::returning(const std::vector<ResultColumn>& columns) {
  if (columns.empty()) return;
  word(" RETURNING ");
  resultColumns(columns);
}

void Printer::orderAndLimit(const std::vector<OrderingTerm>& terms, const std::optional<Expr>& limit,
                            const std::optional<Expr>& offset, bool limitWithComma) {
  if (!terms.empty()) {
    word(" ORDER BY ");
    orderBy(terms);
  }
  if (!limit) return;
  word(" LIMIT ");
  if (offset && limitWithComma) {
    expr(*offset);
    word(", ");
    expr(*limit);
    return;
  }
  expr(*limit);
  if (offset) {
    word(" OFFSET ");
    expr(*offset);
  }
}

void Printer::indexHint(const std::optional<IndexHint>& hint) {
  if (!hint) return;
  if (hint->notIndexed) {
    word(" NOT INDEXED");
  } else if (hint->indexName) {
    word(" INDEXED BY ");
    ident(*hint->indexName);
  }
}

void Printer::statementNode(const Drop& s) {
  word("DROP ");
  switch (s.kind) {
    case DropKind::Table: word("TABLE "); break;
    case DropKind::Index: word("INDEX "); break;
    case DropKind::View: word("VIEW "); break;
    case DropKind::Trigger: word("TRIGGER "); break;
  }
  if (s.ifExists) word("IF EXISTS ");
  qualified(s.name);
}

void Printer::statementNode(const AlterTable& s) {
  word("ALTER TABLE ");
  qualified(s.table);
  switch (s.kind) {
    case AlterTable::Kind::RenameTable:
      word(" RENAME TO ");
      ident(s.newName);
      break;
    case AlterTable::Kind::RenameColumn:
      word(" RENAME COLUMN ");
      ident(s.column);
      word(" TO ");
      ident(s.newName);
      break;
    case AlterTable::Kind::AddColumn:
      word(" ADD COLUMN ");
      columnDef(s.columnDef);
      break;
    case AlterTable::Kind::DropColumn:
      word(" DROP COLUMN ");
      ident(s.column);
      break;
  }
}

void Printer::statementNode(const Begin& s) {
  word("BEGIN");
  switch (s.mode) {
    case TransactionMode::Deferred: word(" DEFERRED"); break;
    case TransactionMode::Immediate: word(" IMMEDIATE"); break;
    case TransactionMode::Exclusive: word(" EXCLUSIVE"); break;
    case TransactionMode::None: break;
  }
}

void Printer::statementNode(const Commit&) { word("COMMIT"); }

void Printer::statementNode(const Rollback& s) {
  word("ROLLBACK");
  if (s.savepoint) {
    word(" TO SAVEPOINT ");
    ident(*s.savepoint);
  }
}

void Printer::statementNode(const Savepoint& s) {
  word("SAVEPOINT ");
  ident(s.name);
}

void Printer::statementNode(const Release& s) {
  word("RELEASE ");
  ident(s.name);
}

void Printer::statementNode(const Pragma& s) {
  word("PRAGMA ");
  qualified(s.name);
  if (!s.value) return;
  if (s.callForm) {
    out_ += '(';
    out_ += *s.value;
    out_ += ')';
  } else {
    word(" = ");
    out_ += *s.value;
  }
}

void Printer::statementNode(const Vacuum& s) {
  word("VACUUM");
  if (s.schema) {
    out_ += ' ';
    ident(*s.schema);
  }
  if (s.into) {
    word(" INTO ");
    expr(*s.into);
  }
}

void Printer::statementNode(const Attach& s) {
  word("ATTACH ");
  expr(s.file);
  word(" AS ");
  expr(s.schema);
}

void Printer::statementNode(const Detach& s) {
  word("DETACH ");
  ident(s.schema);
}

}  // namespace detail
}  // namespace qv::sql
