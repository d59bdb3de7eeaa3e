#include "quillvane_schema/tables/table.h"

#include "sql/printer.h"

namespace qv::schema {
namespace {

std::string describeRow(const std::string& table, const std::optional<std::string>& id) {
  return "Unreadable row of table " + table + " (id " + (id ? *id : std::string("unknown")) + ")";
}

}  // namespace

UnreadableRowError::UnreadableRowError(std::string table, std::optional<std::string> id,
                                       const query::RowDecodeError& cause)
    : std::runtime_error(describeRow(table, id) + ": " + cause.what()),
      table_(std::move(table)),
      id_(std::move(id)),
      column_(cause.column()) {}

WriteStatement insertStatement(const std::string& table, const query::ColumnValues& values) {
  WriteStatement statement;
  statement.sql = "INSERT INTO " + sql::quoteIdentifier(table);
  if (values.empty()) {
    statement.sql += " DEFAULT VALUES";
    return statement;
  }
  std::string names;
  std::string placeholders;
  for (const auto& [column, value] : values) {
    if (!names.empty()) {
      names += ", ";
      placeholders += ", ";
    }
    names += sql::quoteIdentifier(column);
    placeholders += '?';
    statement.args.push_back(value);
  }
  statement.sql += " (" + names + ") VALUES (" + placeholders + ")";
  return statement;
}

bool carriesColumn(const sqlite::Row& row, const std::optional<std::string>& tablePrefix, std::string_view column) {
  return row.find(tablePrefix ? *tablePrefix + "." + std::string(column) : std::string(column)) != nullptr;
}

std::optional<std::string> rowIdOf(const sqlite::Row& row, const std::optional<std::string>& tablePrefix) {
  const sql::Value* id = row.find(tablePrefix ? *tablePrefix + ".id" : std::string("id"));
  if (id == nullptr) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(id)) return *text;
  return std::nullopt;
}

}  // namespace qv::schema
