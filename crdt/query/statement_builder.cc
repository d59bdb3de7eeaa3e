#include "crdt/query/statement_builder.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "sql/printer.h"

namespace qv::query {
namespace {

const std::string& checkedColumn(const TableDescription& table, const std::string& column) {
  if (table.findColumn(column) == nullptr) {
    throw std::invalid_argument("Table " + table.name() + " has no column " + column + ".");
  }
  return column;
}

std::string placeholder(std::size_t number) { return "?" + std::to_string(number); }

std::string insertHead(const TableDescription& table, const ColumnValues& values, InsertMode mode, sqlite::Args& args) {
  if (values.empty()) throw std::invalid_argument("An insert into " + table.name() + " needs at least one column.");
  std::string sql;
  switch (mode) {
    case InsertMode::Insert: sql = "INSERT INTO "; break;
    case InsertMode::InsertOrReplace: sql = "INSERT OR REPLACE INTO "; break;
    case InsertMode::InsertOrIgnore: sql = "INSERT OR IGNORE INTO "; break;
  }
  sql += sql::quoteIdentifier(table.name()) + " (";
  std::string placeholders;
  for (const auto& [column, value] : values) {
    if (!args.empty()) {
      sql += ", ";
      placeholders += ", ";
    }
    sql += sql::quoteIdentifier(checkedColumn(table, column));
    args.push_back(value);
    placeholders += placeholder(args.size());
  }
  return sql + ") VALUES (" + placeholders + ")";
}

}  // namespace

SqlStatement insertStatement(const TableDescription& table, const ColumnValues& values, InsertMode mode) {
  SqlStatement statement;
  statement.sql = insertHead(table, values, mode, statement.args);
  return statement;
}

SqlStatement upsertStatement(const TableDescription& table, const ColumnValues& values, const OnConflict& onConflict) {
  SqlStatement statement;
  statement.sql = insertHead(table, values, InsertMode::Insert, statement.args) + " ON CONFLICT";
  if (!onConflict.target.empty()) {
    statement.sql += " (";
    for (std::size_t i = 0; i < onConflict.target.size(); ++i) {
      if (i > 0) statement.sql += ", ";
      statement.sql += sql::quoteIdentifier(checkedColumn(table, onConflict.target[i]));
    }
    statement.sql += ")";
  }
  if (onConflict.action == OnConflict::Action::DoNothing) {
    statement.sql += " DO NOTHING";
    return statement;
  }
  if (onConflict.target.empty()) throw std::invalid_argument("DO UPDATE needs a conflict target.");
  statement.sql += " DO UPDATE SET ";
  bool first = true;
  for (const auto& [column, value] : values) {
    if (!first) statement.sql += ", ";
    first = false;
    statement.sql += sql::quoteIdentifier(column) + " = excluded." + sql::quoteIdentifier(column);
  }
  return statement;
}

SqlStatement replaceStatement(const TableDescription& table, const ColumnValues& row) {
  const auto& keys = table.primaryKey();
  if (keys.empty()) throw std::invalid_argument("Table " + table.name() + " has no primary key to replace by.");
  ColumnValues set;
  for (const auto& [column, value] : row) {
    if (std::find(keys.begin(), keys.end(), column) == keys.end()) set.set(column, value);
  }
  std::string where;
  sqlite::Args whereArgs;
  for (const std::string& key : keys) {
    const sql::Value* value = row.find(key);
    if (value == nullptr) throw std::invalid_argument("The row for " + table.name() + " lacks its key " + key + ".");
    if (!where.empty()) where += " AND ";
    where += sql::quoteIdentifier(key) + " = ?";
    whereArgs.push_back(*value);
  }
  return updateStatement(table, set, where, std::move(whereArgs));
}

SqlStatement updateStatement(const TableDescription& table, const ColumnValues& set, std::string_view where,
                             sqlite::Args whereArgs) {
  if (set.empty()) throw std::invalid_argument("An update of " + table.name() + " needs at least one column.");
  SqlStatement statement;
  statement.sql = "UPDATE " + sql::quoteIdentifier(table.name()) + " SET ";
  for (const auto& [column, value] : set) {
    if (!statement.args.empty()) statement.sql += ", ";
    statement.args.push_back(value);
    statement.sql += sql::quoteIdentifier(checkedColumn(table, column)) + " = " + placeholder(statement.args.size());
  }
  if (!where.empty()) statement.sql += " WHERE " + std::string(where);
  statement.args.insert(statement.args.end(), std::make_move_iterator(whereArgs.begin()),
                        std::make_move_iterator(whereArgs.end()));
  return statement;
}

}  // namespace qv::query
