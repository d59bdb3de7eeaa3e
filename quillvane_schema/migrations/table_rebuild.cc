#include "quillvane_schema/migrations/table_rebuild.h"

#include <string_view>
#include <utility>
#include <vector>

#include "crdt/query/table_description.h"
#include "sql/printer.h"

namespace qv::schema::migrations {
namespace {

constexpr std::string_view kRebuildSuffix = "_rebuild_new";

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += ", ";
    text += part;
  }
  return text;
}

struct CopyStatement {
  std::string targetColumns;
  std::string sourceValues;
};

CopyStatement copyColumns(const TableShape& target, const RebuildPlan& plan) {
  std::vector<std::string> columns = target.columns;
  for (const query::ColumnDescription& hidden : query::TableDescription::hiddenColumns()) {
    columns.push_back(hidden.name);
  }
  std::vector<std::string> into;
  std::vector<std::string> from;
  for (const std::string& column : columns) {
    const auto expression = plan.expressions.find(column);
    if (expression != plan.expressions.end()) {
      into.push_back(sql::quoteIdentifier(column));
      from.push_back(expression->second);
    } else if (!plan.newColumns.contains(column)) {
      into.push_back(sql::quoteIdentifier(column));
      from.push_back(sql::quoteIdentifier(column));
    }
  }
  return {joined(into), joined(from)};
}

Task<std::vector<std::string>> dependentSchema(query::QueryDatabase& database, const std::string& table) {
  sqlite::Args args{sql::Value(table)};
  sqlite::Rows rows = co_await database.select(
      "SELECT sql FROM sqlite_master WHERE tbl_name = ? AND type IN ('index', 'trigger', 'view') AND sql IS NOT NULL",
      std::move(args));
  std::vector<std::string> statements;
  for (const sqlite::Row& row : rows) statements.push_back(std::get<std::string>(row[0]));
  co_return statements;
}

Task<bool> foreignKeysOn(query::QueryDatabase& database) {
  sqlite::Rows rows = co_await database.select("PRAGMA foreign_keys");
  co_return !rows.empty() && rows.front().size() > 0 && std::get<std::int64_t>(rows.front()[0]) != 0;
}

Task<void> rebuildInTransaction(query::QueryDatabase& database, const TableShape& target, const RebuildPlan& plan) {
  const std::string rebuilt = target.name + std::string(kRebuildSuffix);
  const std::vector<std::string> remembered = co_await dependentSchema(database, target.name);
  co_await database.customStatement("DROP TABLE IF EXISTS " + sql::quoteIdentifier(rebuilt));
  co_await database.customStatement(target.createStatement(rebuilt));
  const CopyStatement copy = copyColumns(target, plan);
  co_await database.insert("INSERT INTO " + sql::quoteIdentifier(rebuilt) + " (" + copy.targetColumns + ") SELECT " +
                           copy.sourceValues + " FROM " + sql::quoteIdentifier(target.name));
  co_await database.customStatement("DROP TABLE " + sql::quoteIdentifier(target.name));
  co_await database.customStatement("ALTER TABLE " + sql::quoteIdentifier(rebuilt) + " RENAME TO " +
                                    sql::quoteIdentifier(target.name));
  for (const std::string& statement : remembered) co_await database.customStatement(statement);
}

}  // namespace

Task<void> rebuildTable(query::QueryDatabase& database, const TableShape& target, RebuildPlan plan) {
  const bool enforced = co_await foreignKeysOn(database);
  if (enforced) co_await database.customStatement("PRAGMA foreign_keys = OFF");
  auto body = [&database, &target, &plan]() -> Task<void> { return rebuildInTransaction(database, target, plan); };
  std::exception_ptr failure;
  try {
    co_await database.transaction(body);
  } catch (...) {
    failure = std::current_exception();
  }
  if (enforced) co_await database.customStatement("PRAGMA foreign_keys = ON");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qv::schema::migrations
