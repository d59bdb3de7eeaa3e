// RowReader: typed reads of one result row for one table, the building block
// of a table's row mapper. Each column is read under "prefix.column" when a
// prefix is given (joined or aliased queries), else under its bare name.
// Every failure is a RowDecodeError that names the table and the column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/time/instant.h"
#include "crdt/query/query_errors.h"
#include "crdt/query/table_description.h"
#include "sql/sqlite/row.h"

namespace qv::query {

// Where each column of one table lies in the rows of one statement, found
// once for all of its rows rather than by name on every read of every row.
class RowColumns {
 public:
  static constexpr std::ptrdiff_t kNotDeclared = -2;
  static constexpr std::ptrdiff_t kNotCarried = -1;

  // `resultColumns` must outlive this.
  RowColumns(const std::vector<std::string>& resultColumns, const TableDescription& table,
             const std::optional<std::string>& prefix);

  // Whether `row` comes from the statement these columns were found in.
  bool describes(const sqlite::Row& row) const { return &row.columns() == resultColumns_; }
  // The column's index in such a row, kNotCarried or kNotDeclared.
  std::ptrdiff_t indexOf(std::string_view column) const;
  // The same, trying first the declared column at `cursor` and leaving the
  // cursor after the column found: a mapper that reads the columns in their
  // declared order compares one name a read instead of hashing it.
  std::ptrdiff_t indexOf(std::string_view column, std::size_t& cursor) const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
  };

  struct Place {
    std::ptrdiff_t index;   // in the result row
    std::size_t declared;   // in declared_
  };

  const std::vector<std::string>* resultColumns_;
  std::unordered_map<std::string, Place, NameHash, std::equal_to<>> indexes_;
  std::vector<std::pair<std::string, std::ptrdiff_t>> declared_;  // in declared order
};

class RowReader {
 public:
  // The row and the table must outlive the reader.
  RowReader(const sqlite::Row& row, const TableDescription& table, std::optional<std::string> prefix = std::nullopt);
  // As above, the columns already found (they must describe `row`, and
  // outlive the reader).
  RowReader(const sqlite::Row& row, const TableDescription& table, const RowColumns& columns);

  std::string text(std::string_view column) const;
  std::optional<std::string> optionalText(std::string_view column) const;
  std::int64_t integer(std::string_view column) const;
  std::optional<std::int64_t> optionalInteger(std::string_view column) const;
  // REAL, or an INTEGER read as a real.
  double real(std::string_view column) const;
  std::optional<double> optionalReal(std::string_view column) const;
  sql::Blob blob(std::string_view column) const;
  std::optional<sql::Blob> optionalBlob(std::string_view column) const;
  // Whole seconds since 1970, read back at zero sub-second digits.
  Instant instant(std::string_view column) const;
  std::optional<Instant> optionalInstant(std::string_view column) const;
  // Through BoolIntConverter: 0 is false, any other integer true.
  bool boolean(std::string_view column) const;
  std::optional<bool> optionalBoolean(std::string_view column) const;

  // A value stored by name; `parse` answers nothing for an unknown name,
  // which fails the read. Names compare exactly.
  template <class E, class Parse>
  E enumeration(std::string_view column, Parse parse) const {
    const std::string name = text(column);
    std::optional<E> value = parse(name);
    if (!value) fail(column, "\"" + name + "\" is not a value of its enumeration");
    return *value;
  }
  template <class E, class Parse>
  std::optional<E> optionalEnumeration(std::string_view column, Parse parse) const {
    if (isNull(column)) return std::nullopt;
    return enumeration<E>(column, parse);
  }

  bool isNull(std::string_view column) const;
  // The raw value; fails for a column the row does not carry.
  const sql::Value& value(std::string_view column) const;

  [[noreturn]] void fail(std::string_view column, const std::string& reason) const;

 private:
  const sql::Value& nonNull(std::string_view column) const;
  template <class V>
  const V& typed(std::string_view column, std::string_view typeName) const;
  // Null for a NULL value.
  template <class V>
  const V* typedOrNull(std::string_view column, std::string_view typeName) const;

  const sqlite::Row& row_;
  const TableDescription& table_;
  std::optional<std::string> prefix_;
  const RowColumns* columns_ = nullptr;
  mutable std::size_t cursor_ = 0;  // see RowColumns::indexOf
};

}  // namespace qv::query
