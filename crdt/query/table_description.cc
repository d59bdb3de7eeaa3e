#include "crdt/query/table_description.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "crdt/query/query_errors.h"
#include "crdt/statement_rewriter.h"
#include "sql/printer.h"

namespace qv::query {
namespace {

bool isHiddenName(std::string_view name) {
  return name == crdt::kIsDeletedColumn || name == crdt::kHlcColumn || name == crdt::kNodeIdColumn ||
         name == crdt::kModifiedColumn;
}

std::string_view valueTypeName(const sql::Value& value) {
  switch (value.index()) {
    case 0: return "NULL";
    case 1: return "INTEGER";
    case 2: return "REAL";
    case 3: return "TEXT";
    default: return "BLOB";
  }
}

bool fitsType(const sql::Value& value, SqlType type) {
  switch (type) {
    case SqlType::Text: return std::holds_alternative<std::string>(value);
    case SqlType::Integer: return std::holds_alternative<std::int64_t>(value);
    case SqlType::Real: return std::holds_alternative<double>(value) || std::holds_alternative<std::int64_t>(value);
    case SqlType::Blob: return std::holds_alternative<sql::Blob>(value);
  }
  return false;
}

ColumnDescription hidden(std::string_view name, SqlType type, bool nullable, std::optional<std::string> sqlDefault) {
  ColumnDescription column;
  column.name = std::string(name);
  column.fieldName = std::string(name);
  column.type = type;
  column.nullable = nullable;
  column.sqlDefault = std::move(sqlDefault);
  return column;
}

}  // namespace

std::string_view sqlTypeName(SqlType type) {
  switch (type) {
    case SqlType::Text: return "TEXT";
    case SqlType::Integer: return "INTEGER";
    case SqlType::Real: return "REAL";
    case SqlType::Blob: return "BLOB";
  }
  return "TEXT";
}

TableDescription::TableDescription(std::string name, std::vector<ColumnDescription> columns,
                                   std::vector<std::string> primaryKey, bool tracked)
    : name_(std::move(name)), columns_(std::move(columns)), primaryKey_(std::move(primaryKey)), tracked_(tracked) {
  std::set<std::string, std::less<>> seen;
  for (const ColumnDescription& column : columns_) {
    if (!seen.insert(column.name).second) {
      throw std::invalid_argument("Table " + name_ + " declares the column " + column.name + " twice.");
    }
    if (tracked_ && isHiddenName(column.name)) {
      throw std::invalid_argument("Table " + name_ + " declares the hidden column " + column.name + ".");
    }
  }
  for (const std::string& key : primaryKey_) {
    if (!seen.contains(key)) {
      throw std::invalid_argument("The primary key of table " + name_ + " names the unknown column " + key + ".");
    }
  }
}

const ColumnDescription* TableDescription::findColumn(std::string_view name) const {
  auto it = std::find_if(columns_.begin(), columns_.end(), [&](const ColumnDescription& c) { return c.name == name; });
  return it == columns_.end() ? nullptr : &*it;
}

const ColumnDescription& TableDescription::column(std::string_view name) const {
  if (const ColumnDescription* found = findColumn(name)) return *found;
  throw std::out_of_range("Table " + name_ + " has no column " + std::string(name) + ".");
}

std::vector<std::string> TableDescription::columnNames(bool withHidden) const {
  std::vector<std::string> names;
  for (const ColumnDescription& column : columns_) names.push_back(column.name);
  if (withHidden && tracked_) {
    for (const ColumnDescription& column : hiddenColumns()) names.push_back(column.name);
  }
  return names;
}

std::string TableDescription::createTableStatement() const {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + sql::quoteIdentifier(name_) + " (";
  bool first = true;
  for (const ColumnDescription& column : columns_) {
    if (!first) sql += ", ";
    first = false;
    sql += sql::quoteIdentifier(column.name);
    sql += ' ';
    sql += sqlTypeName(column.type);
    sql += column.nullable ? " NULL" : " NOT NULL";
    if (column.sqlDefault) sql += " DEFAULT " + *column.sqlDefault;
    if (column.constraint) sql += " " + *column.constraint;
  }
  if (!primaryKey_.empty()) {
    sql += ", PRIMARY KEY (";
    for (std::size_t i = 0; i < primaryKey_.size(); ++i) {
      if (i > 0) sql += ", ";
      sql += sql::quoteIdentifier(primaryKey_[i]);
    }
    sql += ")";
  }
  sql += ");";
  return sql;
}

void TableDescription::validateIntegrity(const ColumnValues& values, bool inserting, const std::string& rowText) const {
  std::vector<InvalidDataException::Failure> failures;
  for (const auto& [name, value] : values) {
    if (findColumn(name) == nullptr && !(tracked_ && isHiddenName(name))) {
      failures.push_back({name, "is not a column of " + name_});
    }
  }
  for (const ColumnDescription& column : columns_) {
    if (!column.verified) continue;
    const sql::Value* value = values.find(column.name);
    if (value == nullptr) {
      if (inserting && column.requiredOnInsert()) failures.push_back({column.fieldName, "is required, but absent"});
    } else if (sql::isNull(*value)) {
      if (!column.nullable) failures.push_back({column.fieldName, "must not be null"});
    } else if (!fitsType(*value, column.type)) {
      failures.push_back({column.fieldName, "must be " + std::string(sqlTypeName(column.type)) + ", but is " +
                                                std::string(valueTypeName(*value))});
    }
  }
  if (!failures.empty()) throw InvalidDataException(rowText, std::move(failures));
}

ColumnValues TableDescription::withClientDefaults(ColumnValues values) const {
  for (const ColumnDescription& column : columns_) {
    if (column.clientDefault && !values.contains(column.name)) values.set(column.name, column.clientDefault());
  }
  return values;
}

ColumnValues TableDescription::prepareInsert(const ColumnValues& values, const std::string& rowText) const {
  validateIntegrity(values, true, rowText);
  return withClientDefaults(values);
}

const std::vector<ColumnDescription>& TableDescription::hiddenColumns() {
  static const std::vector<ColumnDescription> columns = {
      hidden(crdt::kIsDeletedColumn, SqlType::Integer, true, "0"),
      hidden(crdt::kHlcColumn, SqlType::Text, false, std::nullopt),
      hidden(crdt::kNodeIdColumn, SqlType::Text, false, std::nullopt),
      hidden(crdt::kModifiedColumn, SqlType::Text, false, std::nullopt),
  };
  return columns;
}

}  // namespace qv::query
