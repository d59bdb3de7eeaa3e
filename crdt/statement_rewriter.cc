#include "crdt/statement_rewriter.h"

#include <algorithm>
#include <memory>

#include "crdt/rewrite_errors.h"
#include "crdt/sql_util.h"
#include "sql/lexer.h"
#include "sql/parser.h"
#include "sql/printer.h"

namespace qv::crdt {
namespace {

using namespace qv::sql;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

Identifier plainName(std::string_view name) { return Identifier{std::string(name), false}; }

Expr placeholder(std::int64_t number) {
  Placeholder p;
  p.kind = PlaceholderKind::Numbered;
  p.number = number;
  return p;
}

Expr excludedColumn(std::string_view column) {
  ColumnRef ref;
  ref.table = plainName("excluded");
  ref.column = plainName(column);
  return ref;
}

SetClause assignment(std::string_view column, Expr value) {
  return SetClause{{plainName(column)}, std::move(value)};
}

// Where the caller's arguments end and ours begin.
class StampArguments {
 public:
  StampArguments(const Args& callerArgs, const Stamp& stamp) : args_(callerArgs), stamp_(stamp) {}

  // Each appends a value and answers the placeholder that reads it.
  Expr addInteger(std::int64_t value) {
    args_.emplace_back(std::in_place_type<std::int64_t>, value);
    return next();
  }
  Expr addHlc() { return addText(stamp_.hlc); }
  Expr addNodeId() { return addText(stamp_.nodeId); }

  Args take() { return std::move(args_); }

 private:
  Expr addText(const std::string& value) {
    args_.emplace_back(std::in_place_type<std::string>, value);
    return next();
  }
  Expr next() const { return placeholder(static_cast<std::int64_t>(args_.size())); }

  Args args_;
  const Stamp& stamp_;
};

// --- INSERT

void appendToSelect(Select& select, const std::vector<Expr>& values) {
  auto appendToCore = [&](SelectCore& core) {
    if (core.isValues) {
      for (auto& row : core.values) row.insert(row.end(), values.begin(), values.end());
      return;
    }
    for (const Expr& value : values) {
      ResultColumn column;
      column.kind = ResultColumn::Kind::Expression;
      column.expr = value;
      core.columns.push_back(std::move(column));
    }
  };
  appendToCore(select.core);
  for (auto& part : select.compounds) appendToCore(part.core);
}

void rewriteInsert(Insert& insert, StampArguments& stamps) {
  const std::string& table = insert.table.name.name;
  if (insert.columns.empty()) {
    throw UnsupportedStatementError("An INSERT into the tracked table " + table +
                                    " must list its target columns.");
  }
  if (insert.sourceKind == InsertSourceKind::DefaultValues) {
    throw UnimplementedFeatureError(
        "Unsupported data source: DefaultValues. Please report this statement as an issue so "
        "that it can be supported.");
  }
  if (insert.sourceKind == InsertSourceKind::Values && insert.values.size() != 1) {
    throw UnsupportedStatementError("An INSERT into the tracked table " + table +
                                    " with several VALUES rows is not supported; insert one row per "
                                    "statement.");
  }

  const bool listsIsDeleted = std::any_of(insert.columns.begin(), insert.columns.end(), [](const Identifier& c) {
    return equalsIgnoringCase(c.name, kIsDeletedColumn);
  });
  std::vector<Expr> values;
  if (!listsIsDeleted) {
    insert.columns.push_back(plainName(kIsDeletedColumn));
    values.push_back(stamps.addInteger(0));
  }
  // Appended even when listed: SQLite takes the first occurrence, so a copy
  // that carries its own stamps keeps them.
  insert.columns.push_back(plainName(kHlcColumn));
  insert.columns.push_back(plainName(kNodeIdColumn));
  insert.columns.push_back(plainName(kModifiedColumn));
  values.push_back(stamps.addHlc());
  values.push_back(stamps.addNodeId());
  values.push_back(stamps.addHlc());

  if (insert.sourceKind == InsertSourceKind::Values) {
    auto& row = insert.values.front();
    row.insert(row.end(), values.begin(), values.end());
  } else {
    appendToSelect(*insert.select, values);
  }

  // Every DO UPDATE restamps the row it changes, so the change travels.
  for (UpsertClause& upsert : insert.upserts) {
    if (upsert.action != UpsertClause::Action::Update) continue;
    for (std::string_view column : {kIsDeletedColumn, kHlcColumn, kNodeIdColumn, kModifiedColumn}) {
      upsert.set.push_back(assignment(column, excludedColumn(column)));
    }
  }
}

// --- UPDATE and DELETE

void rewriteUpdate(Update& update, StampArguments& stamps) {
  update.set.push_back(assignment(kHlcColumn, stamps.addHlc()));
  update.set.push_back(assignment(kNodeIdColumn, stamps.addNodeId()));
  update.set.push_back(assignment(kModifiedColumn, stamps.addHlc()));
}

Update softDelete(Delete& del, StampArguments& stamps) {
  Update update;
  update.with = std::move(del.with);
  update.table = std::move(del.table);
  update.alias = std::move(del.alias);
  update.indexHint = std::move(del.indexHint);
  update.set.push_back(assignment(kIsDeletedColumn, stamps.addInteger(1)));
  rewriteUpdate(update, stamps);
  update.where = std::move(del.where);
  update.returning = std::move(del.returning);
  update.orderBy = std::move(del.orderBy);
  update.limit = std::move(del.limit);
  update.offset = std::move(del.offset);
  return update;
}

// --- CREATE TABLE

ColumnDef hiddenColumn(std::string_view name, std::string_view type) {
  ColumnDef column;
  column.name = plainName(name);
  column.type = TypeName{std::string(type), {}};
  ColumnConstraint constraint;
  if (name == kIsDeletedColumn) {
    constraint.kind = ColumnConstraint::Kind::Default;
    constraint.expr = Expr(Literal{LiteralKind::Integer, "0"});
  } else {
    constraint.kind = ColumnConstraint::Kind::NotNull;
  }
  column.constraints.push_back(std::move(constraint));
  return column;
}

void rewriteCreateTable(CreateTable& create) {
  if (create.asSelect) {
    throw UnsupportedStatementError("CREATE TABLE " + create.name.name.name +
                                    " ... AS SELECT cannot declare the hidden columns of a tracked table.");
  }
  create.columns.push_back(hiddenColumn(kIsDeletedColumn, "INTEGER"));
  create.columns.push_back(hiddenColumn(kHlcColumn, "TEXT"));
  create.columns.push_back(hiddenColumn(kNodeIdColumn, "TEXT"));
  create.columns.push_back(hiddenColumn(kModifiedColumn, "TEXT"));
}

// --- the statement as a whole

// The stamped statements append arguments after the caller's; a placeholder
// numbered past them would silently read a stamp instead of failing.
void checkArgumentCount(std::int64_t highestPlaceholder, std::size_t argumentCount) {
  if (highestPlaceholder > static_cast<std::int64_t>(argumentCount)) {
    throw StatementArgumentError("The statement reads argument ?" + std::to_string(highestPlaceholder) +
                                 " but only " + std::to_string(argumentCount) + " arguments were given.");
  }
}

void refuseTransactionControl(const Statement& statement) {
  if (statement.as<Begin>() || statement.as<Commit>()) {
    throw UnsupportedStatementError("Unsupported statement: " + printStatement(statement) +
                                    ".\nUse transaction() instead.");
  }
}

RewrittenStatement runAsWritten(std::string_view sql, const Args& args) {
  RewrittenStatement result;
  result.sql = sql;
  result.args = args;
  return result;
}

// How text that does not parse as one statement is laid out.
struct UnparsedShape {
  enum class Kind {
    Empty,          // no statement at all: nothing runs
    Unreadable,     // the first statement does not parse: runs as written
    ExtraSemicolons,  // one statement, then only ";": rewrite that statement
    Several,        // a readable statement and more text: refused
  };
  Kind kind = Kind::Unreadable;
  std::size_t firstEnd = 0;   // ExtraSemicolons, Several: where the first statement ends
  std::size_t restStart = 0;  // Several: where the text after it starts
};

UnparsedShape shapeOf(std::string_view normalized) {
  std::vector<Token> tokens;
  try {
    tokens = tokenize(normalized);
  } catch (const SqlParseError&) {
    return {};
  }
  if (tokens.front().kind == TokenKind::End) return {UnparsedShape::Kind::Empty};
  auto isSemicolon = [](const Token& t) { return t.kind == TokenKind::Punct && t.punct == Punct::Semicolon; };
  const auto first = std::find_if(tokens.begin(), tokens.end(), isSemicolon);
  if (first == tokens.end()) return {};
  const auto rest = std::find_if_not(first, tokens.end(), isSemicolon);
  if (rest->kind == TokenKind::End) return {UnparsedShape::Kind::ExtraSemicolons, first->offset};
  try {
    parseStatement(normalized.substr(0, first->offset));
  } catch (const SqlParseError&) {
    return {};
  }
  return {UnparsedShape::Kind::Several, first->offset, rest->offset};
}

struct Target {
  std::optional<QualifiedName> table;
  bool tracked = true;
  bool returning = false;
};

Target targetOf(const Statement& statement, const TrackedTables& tables) {
  Target target;
  if (const auto* create = statement.as<CreateTable>()) {
    target.tracked = tables.tracksTable(create->name.name.name);
    return target;
  }
  auto dml = [&](const QualifiedName& table, const std::vector<ResultColumn>& returning) {
    target.table = table;
    target.returning = !returning.empty();
    std::optional<std::string_view> schema;
    if (table.schema) schema = table.schema->name;
    target.tracked = tables.tracksTable(table.name.name, schema);
  };
  if (const auto* insert = statement.as<Insert>()) dml(insert->table, insert->returning);
  if (const auto* update = statement.as<Update>()) dml(update->table, update->returning);
  if (const auto* del = statement.as<Delete>()) dml(del->table, del->returning);
  return target;
}

}  // namespace

RewrittenStatement rewriteStatement(std::string_view sql, const Args& args, const Stamp& stamp,
                                    const TrackedTables& tables) {
  const bool dollar = SqlUtil::usesPostgresPlaceholders(sql);
  const std::string normalized = dollar ? SqlUtil::normalizePostgresPlaceholders(sql) : std::string(sql);

  std::unique_ptr<Statement> statement;
  try {
    statement = parseStatement(normalized);
  } catch (const SqlParseError&) {
    // Normalizing keeps every offset, so they hold for the original text too.
    const UnparsedShape shape = shapeOf(normalized);
    switch (shape.kind) {
      case UnparsedShape::Kind::Empty: return RewrittenStatement{};
      case UnparsedShape::Kind::Unreadable: return runAsWritten(sql, args);
      case UnparsedShape::Kind::ExtraSemicolons:
        return rewriteStatement(sql.substr(0, shape.firstEnd), args, stamp, tables);
      case UnparsedShape::Kind::Several:
        throw UnsupportedStatementError(
            "Only one statement can run per call; the text after the first statement was refused: " +
            std::string(sql.substr(shape.restStart)));
    }
  }
  refuseTransactionControl(*statement);
  const std::int64_t highestPlaceholder = SqlUtil::transformAutomaticExplicit(*statement);

  const Target target = targetOf(*statement, tables);
  RewrittenStatement result;
  if (target.tracked) {
    const bool stamped = statement->as<Insert>() || statement->as<Update>() || statement->as<Delete>();
    if (stamped) checkArgumentCount(highestPlaceholder, args.size());
    StampArguments stamps(args, stamp);
    if (auto* insert = statement->as<Insert>()) {
      rewriteInsert(*insert, stamps);
    } else if (auto* update = statement->as<Update>()) {
      rewriteUpdate(*update, stamps);
    } else if (auto* del = statement->as<Delete>()) {
      *statement = Statement(softDelete(*del, stamps));
    } else if (auto* create = statement->as<CreateTable>()) {
      rewriteCreateTable(*create);
    }
    if (stamped) result.changedTable = target.table->name.name;
    result.args = stamps.take();
  } else {
    result.args = args;
  }
  result.returnsRows = target.returning;
  result.sql = printStatement(*statement);
  if (dollar) result.sql = SqlUtil::denormalizePostgresPlaceholders(result.sql);
  return result;
}

std::string prepareQueryText(std::string_view sql) {
  if (!SqlUtil::usesPostgresPlaceholders(sql)) return SqlUtil::transformAutomaticExplicitSql(sql);
  const std::string numbered =
      SqlUtil::transformAutomaticExplicitSql(SqlUtil::normalizePostgresPlaceholders(sql));
  return SqlUtil::denormalizePostgresPlaceholders(numbered);
}

}  // namespace qv::crdt
