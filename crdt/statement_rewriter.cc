#include "crdt/statement_rewriter.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "crdt/rewrite_errors.h"
#include "crdt/sql_util.h"
#include "crdt/text_cache.h"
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

// The values a rewrite appends after the caller's arguments, in order. The
// stamps themselves are bound, so one rewrite serves every stamp.
enum class Appended : std::uint8_t { Zero, One, Hlc, NodeId };

// Where the caller's arguments end and ours begin.
class StampArguments {
 public:
  explicit StampArguments(std::size_t callerCount) : count_(callerCount) {}

  // Each appends a value and answers the placeholder that reads it.
  Expr addInteger(std::int64_t value) { return add(value == 0 ? Appended::Zero : Appended::One); }
  Expr addHlc() { return add(Appended::Hlc); }
  Expr addNodeId() { return add(Appended::NodeId); }

  std::vector<Appended> take() { return std::move(appended_); }

 private:
  Expr add(Appended value) {
    appended_.push_back(value);
    return placeholder(static_cast<std::int64_t>(count_ + appended_.size()));
  }

  std::size_t count_;
  std::vector<Appended> appended_;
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

// A rewrite without its arguments: the text that runs and what it appends.
struct RewriteTemplate {
  std::string sql;
  std::vector<Appended> appended;
  bool returnsRows = false;
  std::optional<std::string> changedTable;
};

RewriteTemplate runAsWritten(std::string_view sql) {
  RewriteTemplate result;
  result.sql = sql;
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

// --- text the parser cannot read

bool isWord(const Token& token, Keyword keyword) { return token.kind == TokenKind::Word && token.keyword == keyword; }

bool isPunct(const Token& token, Punct punct) { return token.kind == TokenKind::Punct && token.punct == punct; }

// A name as SQLite reads one where a table is named: a word, a quoted
// identifier or a string.
std::optional<std::string> nameAt(const Token& token) {
  if (token.kind == TokenKind::Word && !token.reserved) return std::string(token.text);
  if (token.kind == TokenKind::QuotedId || token.kind == TokenKind::String) return unquote(token);
  return std::nullopt;
}

// The verb after a WITH clause: the first word outside the parentheses of
// the common table expressions. Answers the index of the End token when
// there is none.
std::size_t verbAfterWith(const std::vector<Token>& tokens) {
  int depth = 0;
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (isPunct(token, Punct::LParen)) ++depth;
    if (isPunct(token, Punct::RParen)) --depth;
    if (depth != 0 || token.kind != TokenKind::Word) continue;
    for (Keyword verb : {Keyword::Select, Keyword::Values, Keyword::Insert, Keyword::Replace, Keyword::Update,
                         Keyword::Delete}) {
      if (token.keyword == verb) return i;
    }
  }
  return tokens.size() - 1;
}

// The table a write names right after its verb (DELETE FROM t, UPDATE OR
// x t, INSERT OR x INTO t, REPLACE INTO t), as written, or nothing when the
// text does not show it.
std::optional<QualifiedName> writeTargetAt(const std::vector<Token>& tokens, std::size_t verb) {
  std::size_t i = verb + 1;
  auto at = [&](std::size_t k) -> const Token& { return tokens[std::min(k, tokens.size() - 1)]; };
  if (isWord(at(i), Keyword::Or)) i += 2;
  if (isWord(at(verb), Keyword::Delete)) {
    if (!isWord(at(i), Keyword::From)) return std::nullopt;
    ++i;
  } else if (!isWord(at(verb), Keyword::Update)) {
    if (!isWord(at(i), Keyword::Into)) return std::nullopt;
    ++i;
  }
  std::optional<std::string> first = nameAt(at(i));
  if (!first) return std::nullopt;
  QualifiedName name;
  name.name = Identifier{*first, true};
  if (isPunct(at(i + 1), Punct::Dot)) {
    std::optional<std::string> second = nameAt(at(i + 2));
    if (!second) return std::nullopt;
    name.schema = std::move(name.name);
    name.name = Identifier{*second, true};
  }
  return name;
}

// A write that did not parse cannot be stamped, and run as written it would
// delete for good or change rows that never sync. It may run only when its
// text shows that its table is not tracked.
void refuseUnreadableWrite(std::string_view sql, const TrackedTables& tables) {
  std::vector<Token> tokens;
  try {
    tokens = tokenize(sql);
  } catch (const SqlParseError&) {
    tokens.clear();
  }
  std::size_t verb = 0;
  if (!tokens.empty() && isWord(tokens.front(), Keyword::With)) verb = verbAfterWith(tokens);
  if (!tokens.empty()) {
    const Token& word = tokens[verb];
    if (isWord(word, Keyword::Select) || isWord(word, Keyword::Values)) return;
    const bool write = isWord(word, Keyword::Insert) || isWord(word, Keyword::Replace) ||
                       isWord(word, Keyword::Update) || isWord(word, Keyword::Delete) ||
                       isWord(word, Keyword::With);
    if (!write && word.kind != TokenKind::End) return;
    if (write) {
      if (const std::optional<QualifiedName> target = writeTargetAt(tokens, verb)) {
        std::optional<std::string_view> schema;
        if (target->schema) schema = target->schema->name;
        if (!tables.tracksTable(target->name.name, schema)) return;
      }
    }
  } else {
    // Not even tokens: judge by the first word alone.
    const std::size_t start = sql.find_first_not_of(" \t\r\n");
    const std::size_t end = sql.find_first_of(" \t\r\n(", start);
    const Keyword first = start == std::string_view::npos ? Keyword::None : keywordOf(sql.substr(start, end - start));
    if (first != Keyword::Insert && first != Keyword::Replace && first != Keyword::Update &&
        first != Keyword::Delete && first != Keyword::With) {
      return;
    }
  }
  throw UnsupportedStatementError(
      "The statement could not be read, and a write that cannot be read is not run on a tracked table: " +
      std::string(sql));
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

RewriteTemplate rewriteTemplate(std::string_view sql, std::size_t argumentCount, const TrackedTables& tables) {
  const bool dollar = SqlUtil::usesPostgresPlaceholders(sql);
  const std::string normalized = dollar ? SqlUtil::normalizePostgresPlaceholders(sql) : std::string(sql);

  std::unique_ptr<Statement> statement;
  try {
    statement = parseStatement(normalized);
  } catch (const SqlParseError&) {
    // Normalizing keeps every offset, so they hold for the original text too.
    const UnparsedShape shape = shapeOf(normalized);
    switch (shape.kind) {
      case UnparsedShape::Kind::Empty: return RewriteTemplate{};
      case UnparsedShape::Kind::Unreadable:
        refuseUnreadableWrite(normalized, tables);
        return runAsWritten(sql);
      case UnparsedShape::Kind::ExtraSemicolons:
        return rewriteTemplate(sql.substr(0, shape.firstEnd), argumentCount, tables);
      case UnparsedShape::Kind::Several:
        throw UnsupportedStatementError(
            "Only one statement can run per call; the text after the first statement was refused: " +
            std::string(sql.substr(shape.restStart)));
    }
  }
  refuseTransactionControl(*statement);
  const std::int64_t highestPlaceholder = SqlUtil::transformAutomaticExplicit(*statement);

  const Target target = targetOf(*statement, tables);
  RewriteTemplate result;
  if (target.tracked) {
    const bool stamped = statement->as<Insert>() || statement->as<Update>() || statement->as<Delete>();
    if (stamped) checkArgumentCount(highestPlaceholder, argumentCount);
    StampArguments stamps(argumentCount);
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
    result.appended = stamps.take();
  }
  result.returnsRows = target.returning;
  result.sql = printStatement(*statement);
  if (dollar) result.sql = SqlUtil::denormalizePostgresPlaceholders(result.sql);
  return result;
}

std::string cacheKey(std::string_view sql, std::size_t argumentCount, const TrackedTables& tables) {
  std::string key;
  key.reserve(sql.size() + 16);
  key.append(sql);
  key += '\0';
  key += std::to_string(argumentCount);
  if (const auto* excluded = tables.excluded()) {
    for (const std::string& table : *excluded) {
      key += '\0';
      key += table;
    }
  }
  return key;
}

}  // namespace

RewrittenStatement rewriteStatement(std::string_view sql, const Args& args, const Stamp& stamp,
                                    const TrackedTables& tables) {
  // Keyed by everything the rewrite reads; the stamps are bound, not printed.
  static TextCache<std::shared_ptr<const RewriteTemplate>> cache;
  const std::shared_ptr<const RewriteTemplate> rewrite =
      cache.get(cacheKey(sql, args.size(), tables), [&](std::string_view) {
        return std::make_shared<const RewriteTemplate>(rewriteTemplate(sql, args.size(), tables));
      });
  RewrittenStatement result;
  result.sql = rewrite->sql;
  result.returnsRows = rewrite->returnsRows;
  result.changedTable = rewrite->changedTable;
  result.args.reserve(args.size() + rewrite->appended.size());
  result.args.insert(result.args.end(), args.begin(), args.end());
  for (const Appended value : rewrite->appended) {
    switch (value) {
      case Appended::Zero: result.args.emplace_back(std::in_place_type<std::int64_t>, 0); break;
      case Appended::One: result.args.emplace_back(std::in_place_type<std::int64_t>, 1); break;
      case Appended::Hlc: result.args.emplace_back(std::in_place_type<std::string>, stamp.hlc); break;
      case Appended::NodeId: result.args.emplace_back(std::in_place_type<std::string>, stamp.nodeId); break;
    }
  }
  return result;
}

std::string prepareQueryText(std::string_view sql) {
  static TextCache<std::string> cache;
  return cache.get(sql, [](std::string_view text) {
    if (!SqlUtil::usesPostgresPlaceholders(text)) return SqlUtil::transformAutomaticExplicitSql(text);
    const std::string numbered =
        SqlUtil::transformAutomaticExplicitSql(SqlUtil::normalizePostgresPlaceholders(text));
    return SqlUtil::denormalizePostgresPlaceholders(numbered);
  });
}

}  // namespace qv::crdt
