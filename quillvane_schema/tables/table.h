// Table<Row>: the table object of one entry-database table, the part of the
// typed SQL layer that the data-access objects hold: the table's description
// (name, columns in declared order, primary key, CREATE TABLE text), an
// optional alias, the row reader `map`, verification before writes and the
// INSERT text of a set of column values. Reading comes in two strengths:
// `map` fails on a row it cannot read, `mapReadable` sets such a row aside as
// an UnreadableRowError naming table and id, so one bad synced row does not
// hide all the others. Immutable; cheap to copy.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/query/column_values.h"
#include "crdt/query/query_errors.h"
#include "crdt/query/row_reader.h"
#include "crdt/query/table_description.h"
#include "sql/sqlite/row.h"

namespace qv::schema {

// A stored row that cannot become a row value (an unknown enumeration name,
// NULL in a NOT NULL column, a value of another type). It names the table,
// the row's id (none when the id itself is unreadable) and the column.
class UnreadableRowError : public std::runtime_error {
 public:
  UnreadableRowError(std::string table, std::optional<std::string> id, const query::RowDecodeError& cause);

  const std::string& table() const { return table_; }
  const std::optional<std::string>& id() const { return id_; }
  const std::string& column() const { return column_; }

 private:
  std::string table_;
  std::optional<std::string> id_;
  std::string column_;
};

// The rows that could be read, in result order, and the ones set aside.
template <class R>
struct ReadableRows {
  std::vector<R> rows;
  std::vector<UnreadableRowError> unreadable;
};

// A statement text with its positional arguments.
struct WriteStatement {
  std::string sql = {};
  sqlite::Args args = {};
};

// The INSERT of exactly these columns into `table` ("?" placeholders,
// identifiers double-quoted); DEFAULT VALUES when there are none.
WriteStatement insertStatement(const std::string& table, const query::ColumnValues& values);

// Whether the result row has the column (under "prefix.column" when given).
bool carriesColumn(const sqlite::Row& row, const std::optional<std::string>& tablePrefix, std::string_view column);

// The id of a result row for error texts: the text under "prefix.id" or
// "id", or nothing.
std::optional<std::string> rowIdOf(const sqlite::Row& row, const std::optional<std::string>& tablePrefix);

template <class R>
class Table {
 public:
  using Row = R;

  virtual ~Table() = default;

  const query::TableDescription& description() const { return *description_; }
  const std::string& actualTableName() const { return description_->name(); }
  // The alias when one was given, else the table's name.
  const std::string& aliasedName() const { return alias_ ? *alias_ : description_->name(); }
  const std::vector<query::ColumnDescription>& columns() const { return description_->columns(); }
  const std::vector<std::string>& primaryKey() const { return description_->primaryKey(); }
  std::string createTableStatement() const { return description_->createTableStatement(); }

  // One result row as a row value, each column read under "prefix.column"
  // when a prefix is given. Throws query::RowDecodeError.
  R map(const sqlite::Row& row, std::optional<std::string> tablePrefix = std::nullopt) const {
    const query::RowReader reader(row, *description_, std::move(tablePrefix));
    return read(reader);
  }
  std::vector<R> mapAll(const sqlite::Rows& rows, const std::optional<std::string>& tablePrefix = std::nullopt) const {
    std::vector<R> values;
    values.reserve(rows.size());
    const std::optional<query::RowColumns> columns = columnsOf(rows, tablePrefix);
    for (const sqlite::Row& row : rows) values.push_back(mapWith(row, tablePrefix, columns));
    return values;
  }

  // As map, but a stored value that cannot be read throws
  // UnreadableRowError. A result row that lacks one of the columns is a
  // wrong query, not a bad row: that still throws query::RowDecodeError.
  R decode(const sqlite::Row& row, const std::optional<std::string>& tablePrefix = std::nullopt) const {
    return decodeWith(row, tablePrefix, std::nullopt);
  }
  // Every readable row; each unreadable one is set aside. Other errors pass.
  ReadableRows<R> mapReadable(const sqlite::Rows& rows,
                              const std::optional<std::string>& tablePrefix = std::nullopt) const {
    ReadableRows<R> result;
    result.rows.reserve(rows.size());
    const std::optional<query::RowColumns> columns = columnsOf(rows, tablePrefix);
    for (const sqlite::Row& row : rows) {
      try {
        result.rows.push_back(decodeWith(row, tablePrefix, columns));
      } catch (const UnreadableRowError& error) {
        result.unreadable.push_back(error);
      }
    }
    return result;
  }

  // Verification before a write (see TableDescription::validateIntegrity);
  // throws query::InvalidDataException naming `rowName`. Nothing is written.
  void validateIntegrity(const query::ColumnValues& values, bool isInserting, const std::string& rowName) const {
    description_->validateIntegrity(values, isInserting, rowName);
  }

  // The INSERT of the values after verification, with the client-side
  // default of every absent column added (short ids, current times).
  WriteStatement insertStatement(const query::ColumnValues& values, const std::string& rowName) const {
    return schema::insertStatement(description_->name(), description_->prepareInsert(values, rowName));
  }

 protected:
  Table(std::shared_ptr<const query::TableDescription> description, std::optional<std::string> alias)
      : description_(std::move(description)), alias_(std::move(alias)) {}

  virtual R read(const query::RowReader& reader) const = 0;

 private:
  // The columns of the rows' statement, found once for all of them.
  std::optional<query::RowColumns> columnsOf(const sqlite::Rows& rows,
                                             const std::optional<std::string>& tablePrefix) const {
    if (rows.empty()) return std::nullopt;
    return query::RowColumns(rows.front().columns(), *description_, tablePrefix);
  }

  R mapWith(const sqlite::Row& row, const std::optional<std::string>& tablePrefix,
            const std::optional<query::RowColumns>& columns) const {
    if (columns && columns->describes(row)) return read(query::RowReader(row, *description_, *columns));
    return map(row, tablePrefix);
  }

  R decodeWith(const sqlite::Row& row, const std::optional<std::string>& tablePrefix,
               const std::optional<query::RowColumns>& columns) const {
    try {
      return mapWith(row, tablePrefix, columns);
    } catch (const query::RowDecodeError& error) {
      if (!carriesColumn(row, tablePrefix, error.column())) throw;
      throw UnreadableRowError(description_->name(), rowIdOf(row, tablePrefix), error);
    }
  }

  std::shared_ptr<const query::TableDescription> description_;
  std::optional<std::string> alias_;
};

}  // namespace qv::schema
