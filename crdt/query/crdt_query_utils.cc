#include "crdt/query/crdt_query_utils.h"

#include <algorithm>
#include <array>
#include <memory>
#include <type_traits>
#include <utility>

#include "crdt/sql_util.h"
#include "crdt/statement_rewriter.h"
#include "sql/parse_error.h"
#include "sql/parser.h"
#include "sql/printer.h"

namespace qv::query {
namespace {

using namespace qv::sql;

constexpr std::array<std::string_view, 10> kCatalogueTables = {
    "sqlite_schema", "sqlite_master", "sqlite_temp_schema", "sqlite_temp_master", "pg_catalog",
    "information_schema", "pg_class", "pg_index", "pg_attribute", "pg_tables"};

constexpr std::array<std::string_view, 2> kCatalogueSchemas = {"pg_catalog", "information_schema"};

template <std::size_t N>
bool isOneOf(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string_view trim(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string upperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

Expr integer(std::string_view digits) { return Literal{LiteralKind::Integer, std::string(digits)}; }

Expr binary(BinaryOp op, Expr left, Expr right) {
  Binary node;
  node.op = op;
  node.left = std::move(left);
  node.right = std::move(right);
  return node;
}

void filterCore(SelectCore& core, DeletedRows mode, const crdt::TrackedTables& tracked);

// Sub-selects in FROM always hide deleted rows: the deleted-rows mode is for
// the statement's own tables.
void prepareSubquery(Select& select, const crdt::TrackedTables& tracked) {
  filterCore(select.core, DeletedRows::Hidden, tracked);
  for (CompoundPart& part : select.compounds) filterCore(part.core, DeletedRows::Hidden, tracked);
}

// The plain table references of a FROM clause in order; sub-selects met on
// the way are filtered on their own.
void collectReferences(TableSource& source, std::vector<const TableRef*>& references,
                       const crdt::TrackedTables& tracked);

void collectReferences(JoinClause& join, std::vector<const TableRef*>& references,
                       const crdt::TrackedTables& tracked) {
  collectReferences(join.first, references, tracked);
  for (JoinPart& part : join.joins) collectReferences(part.source, references, tracked);
}

void collectReferences(TableSource& source, std::vector<const TableRef*>& references,
                       const crdt::TrackedTables& tracked) {
  std::visit(
      [&](auto& node) {
        using Node = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<Node, TableRef>) {
          references.push_back(&node);
        } else if constexpr (std::is_same_v<Node, SubqueryRef>) {
          if (node.select) prepareSubquery(*node.select, tracked);
        } else if constexpr (std::is_same_v<Node, ParenJoinRef>) {
          if (node.join) collectReferences(*node.join, references, tracked);
        }
        // Table-valued functions have no is_deleted column.
      },
      source);
}

std::optional<Expr> conditionFor(const TableRef& reference, DeletedRows mode,
                                 const crdt::TrackedTables& tracked) {
  const std::string& table = reference.name.name.name;
  std::optional<std::string_view> schema;
  if (reference.name.schema && !reference.alias) schema = reference.name.schema->name;
  if (!tracked.tracksTable(table, schema)) return std::nullopt;

  ColumnRef isDeleted;
  isDeleted.column = Identifier{std::string(crdt::kIsDeletedColumn), false};
  if (reference.alias) {
    isDeleted.table = *reference.alias;
  } else {
    isDeleted.schema = reference.name.schema;
    isDeleted.table = reference.name.name;
  }
  return CrdtQueryUtils::notDeletedCondition(isDeleted, mode);
}

void filterCore(SelectCore& core, DeletedRows mode, const crdt::TrackedTables& tracked) {
  if (!core.from) return;
  std::vector<const TableRef*> references;
  collectReferences(*core.from, references, tracked);
  for (const TableRef* reference : references) {
    std::optional<Expr> condition = conditionFor(*reference, mode, tracked);
    if (!condition) continue;
    if (core.where) {
      core.where = binary(BinaryOp::And, std::move(*core.where), std::move(*condition));
    } else {
      core.where = std::move(*condition);
    }
  }
}

bool isCatalogueSelect(const Statement& statement) {
  const auto* select = statement.as<Select>();
  if (select == nullptr || !select->core.from || !select->core.from->joins.empty()) return false;
  const auto* table = std::get_if<TableRef>(&select->core.from->first);
  if (table == nullptr) return false;
  if (isOneOf(table->name.name.name, kCatalogueTables)) return true;
  return table->name.schema && isOneOf(table->name.schema->name, kCatalogueSchemas);
}

bool returnsWrittenRows(const Statement& statement) {
  if (const auto* insert = statement.as<Insert>()) return !insert->returning.empty();
  if (const auto* update = statement.as<Update>()) return !update->returning.empty();
  if (const auto* remove = statement.as<Delete>()) return !remove->returning.empty();
  return false;
}

bool isHiddenColumn(const ColumnDef& column) {
  const std::string& name = column.name.name;
  return name == crdt::kIsDeletedColumn || name == crdt::kHlcColumn || name == crdt::kNodeIdColumn ||
         name == crdt::kModifiedColumn;
}

}  // namespace

Expr CrdtQueryUtils::notDeletedCondition(const ColumnRef& isDeleted, DeletedRows mode) {
  // NULL is a live row in both modes: rows written before the column existed,
  // or by statements that never set it, must not vanish from either view.
  Expr isNull = binary(BinaryOp::Is, isDeleted, Literal{LiteralKind::Null, {}});
  Expr condition;
  if (mode == DeletedRows::Visible) {
    Expr deletedOrLive = binary(BinaryOp::Or, binary(BinaryOp::Eq, isDeleted, integer("1")),
                                binary(BinaryOp::Eq, isDeleted, integer("0")));
    condition = binary(BinaryOp::Or, std::move(deletedOrLive), std::move(isNull));
  } else {
    condition = binary(BinaryOp::Or, binary(BinaryOp::Eq, isDeleted, integer("0")), std::move(isNull));
  }
  condition.parenthesized = true;
  return condition;
}

void CrdtQueryUtils::prepareSelectStatement(Select& select, DeletedRows mode,
                                            const crdt::TrackedTables& tracked) {
  if (!select.compounds.empty()) return;
  filterCore(select.core, mode, tracked);
}

bool CrdtQueryUtils::isSpecialQuery(std::string_view sql, const Statement* statement) {
  std::string_view text = trim(sql);
  const std::string upper = upperAscii(text);
  if (upper.starts_with("PRAGMA")) return true;
  std::string_view bare = upper;
  if (bare.ends_with(';')) bare = trim(bare.substr(0, bare.size() - 1));
  if (bare == "SELECT 1") return true;
  return statement != nullptr && isCatalogueSelect(*statement);
}

std::string CrdtQueryUtils::prepareCreateTableQuery(std::string_view sql, const crdt::TrackedTables& tracked) {
  std::unique_ptr<Statement> statement = parseStatement(sql);
  auto* create = statement->as<CreateTable>();
  if (create == nullptr) throw SqlParseError(sql, 0, "expected a CREATE TABLE statement");
  if (!tracked.tracksTable(create->name.name.name)) return std::string(sql);
  std::erase_if(create->columns, isHiddenColumn);
  return printStatement(*statement);
}

std::string CrdtQueryUtils::prepareCustomStatement(std::string_view sql, const crdt::TrackedTables& tracked) {
  std::unique_ptr<Statement> statement;
  try {
    statement = parseStatement(sql);
  } catch (const SqlParseError&) {
    return std::string(sql);
  }
  auto* create = statement->as<CreateTable>();
  if (create == nullptr || !tracked.tracksTable(create->name.name.name)) return std::string(sql);
  std::erase_if(create->columns, isHiddenColumn);
  return printStatement(*statement);
}

CrdtQueryUtils::PreparedRead CrdtQueryUtils::prepareRead(std::string_view sql, DeletedRows mode,
                                                         const crdt::TrackedTables& tracked) {
  const bool dollars = crdt::SqlUtil::usesPostgresPlaceholders(sql);
  std::unique_ptr<Statement> statement;
  try {
    statement = parseStatement(dollars ? crdt::SqlUtil::normalizePostgresPlaceholders(sql) : std::string(sql));
  } catch (const SqlParseError&) {
    return {std::string(sql), false, false};
  }
  if (returnsWrittenRows(*statement)) return {std::string(sql), true, false};
  auto* select = statement->as<Select>();
  if (select == nullptr || !select->compounds.empty() || isSpecialQuery(sql, statement.get())) {
    return {std::string(sql), false, false};
  }
  prepareSelectStatement(*select, mode, tracked);
  crdt::SqlUtil::transformAutomaticExplicit(*statement);
  std::string printed = printStatement(*statement);
  if (dollars) printed = crdt::SqlUtil::denormalizePostgresPlaceholders(printed);
  return {std::move(printed), false, true};
}

}  // namespace qv::query
