// TableDescription: one table of a database as the typed SQL layer knows it:
// its SQL name, its declared columns in order (SQL type, nullability, SQL and
// client-side defaults, column constraint), its primary key, and whether the
// CRDT layer tracks it (then it also carries the four hidden columns, which
// are never declared here). Immutable once built.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/query/column_values.h"
#include "sql/value.h"

namespace qv::query {

enum class SqlType { Text, Integer, Real, Blob };

std::string_view sqlTypeName(SqlType type);

struct ColumnDescription {
  std::string name;       // the SQL name, e.g. "project_key"
  std::string fieldName;  // the row value's field, e.g. "projectKey"
  SqlType type = SqlType::Text;
  bool nullable = false;
  // SQL text of the default as it appears after DEFAULT: "0", "'private'".
  std::optional<std::string> sqlDefault;
  // Computed by the program when an insert does not carry the column.
  std::function<sql::Value()> clientDefault;
  // Written after the nullability and default, e.g. "REFERENCES users (id)".
  std::optional<std::string> constraint;
  // False for columns written through a converter (booleans, enumerations):
  // verification before writes leaves them to SQLite.
  bool verified = true;

  // NOT NULL without any default: an insert must supply it.
  bool requiredOnInsert() const { return !nullable && !sqlDefault && !clientDefault; }
};

class TableDescription {
 public:
  // Throws std::invalid_argument for a primary-key column that is not
  // declared, a duplicate column, or a declared hidden column.
  TableDescription(std::string name, std::vector<ColumnDescription> columns, std::vector<std::string> primaryKey,
                   bool tracked = true);

  const std::string& name() const { return name_; }
  const std::vector<ColumnDescription>& columns() const { return columns_; }
  const std::vector<std::string>& primaryKey() const { return primaryKey_; }
  bool tracked() const { return tracked_; }

  const ColumnDescription* findColumn(std::string_view name) const;
  // Throws std::out_of_range naming table and column.
  const ColumnDescription& column(std::string_view name) const;
  // The declared columns, then the hidden ones when asked and tracked.
  std::vector<std::string> columnNames(bool withHidden = false) const;

  // CREATE TABLE IF NOT EXISTS with every identifier double-quoted, each
  // column as name, type, NULL or NOT NULL, DEFAULT and constraint, then the
  // PRIMARY KEY constraint. The CRDT layer appends the hidden columns.
  std::string createTableStatement() const;

  // Verification before a write: every present value against its column
  // (NULL in a NOT NULL column, a value of another SQL type), and on insert
  // every required column that is absent. Columns that are not verified are
  // skipped. Throws InvalidDataException naming `rowText` and each failing
  // field.
  void validateIntegrity(const ColumnValues& values, bool inserting, const std::string& rowText) const;
  // The values with the client-side default of every absent column added.
  ColumnValues withClientDefaults(ColumnValues values) const;
  // Verification for an insert, then the client-side defaults.
  ColumnValues prepareInsert(const ColumnValues& values, const std::string& rowText) const;

  // The four hidden columns of a tracked table, in their order.
  static const std::vector<ColumnDescription>& hiddenColumns();

 private:
  std::string name_;
  std::vector<ColumnDescription> columns_;
  std::vector<std::string> primaryKey_;
  bool tracked_;
};

}  // namespace qv::query
