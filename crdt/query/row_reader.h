// RowReader: typed reads of one result row for one table, the building block
// of a table's row mapper. Each column is read under "prefix.column" when a
// prefix is given (joined or aliased queries), else under its bare name.
// Every failure is a RowDecodeError that names the table and the column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/instant.h"
#include "crdt/query/query_errors.h"
#include "crdt/query/table_description.h"
#include "sql/sqlite/row.h"

namespace qv::query {

class RowReader {
 public:
  // The row and the table must outlive the reader.
  RowReader(const sqlite::Row& row, const TableDescription& table, std::optional<std::string> prefix = std::nullopt);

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

  const sqlite::Row& row_;
  const TableDescription& table_;
  std::optional<std::string> prefix_;
};

}  // namespace qv::query
