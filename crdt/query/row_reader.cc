#include "crdt/query/row_reader.h"

#include <algorithm>
#include <utility>

namespace qv::query {
namespace {

std::string_view storedTypeName(const sql::Value& value) {
  switch (value.index()) {
    case 0: return "NULL";
    case 1: return "an INTEGER";
    case 2: return "a REAL";
    case 3: return "a TEXT";
    default: return "a BLOB";
  }
}

bool isHiddenColumn(std::string_view column) {
  const auto& hidden = TableDescription::hiddenColumns();
  return std::any_of(hidden.begin(), hidden.end(), [&](const ColumnDescription& c) { return c.name == column; });
}

// The first result column named `name`, as a row finds it, or kNotCarried.
std::ptrdiff_t firstIndex(const std::vector<std::string>& resultColumns, std::string_view name) {
  const auto found = std::find(resultColumns.begin(), resultColumns.end(), name);
  return found == resultColumns.end() ? RowColumns::kNotCarried : found - resultColumns.begin();
}

}  // namespace

RowColumns::RowColumns(const std::vector<std::string>& resultColumns, const TableDescription& table,
                       const std::optional<std::string>& prefix)
    : resultColumns_(&resultColumns) {
  const auto add = [&](const ColumnDescription& column) {
    const std::ptrdiff_t index = firstIndex(resultColumns, prefix ? *prefix + "." + column.name : column.name);
    const auto [entry, added] = indexes_.try_emplace(column.name, Place{index, declared_.size()});
    if (added) declared_.emplace_back(entry->first, index);
  };
  for (const ColumnDescription& column : table.columns()) add(column);
  if (table.tracked()) {
    for (const ColumnDescription& column : TableDescription::hiddenColumns()) add(column);
  }
}

std::ptrdiff_t RowColumns::indexOf(std::string_view column) const {
  const auto found = indexes_.find(column);
  return found == indexes_.end() ? kNotDeclared : found->second.index;
}

std::ptrdiff_t RowColumns::indexOf(std::string_view column, std::size_t& cursor) const {
  if (cursor < declared_.size() && declared_[cursor].first == column) return declared_[cursor++].second;
  const auto found = indexes_.find(column);
  if (found == indexes_.end()) return kNotDeclared;
  cursor = found->second.declared + 1;
  return found->second.index;
}

RowReader::RowReader(const sqlite::Row& row, const TableDescription& table, std::optional<std::string> prefix)
    : row_(row), table_(table), prefix_(std::move(prefix)) {}

RowReader::RowReader(const sqlite::Row& row, const TableDescription& table, const RowColumns& columns)
    : row_(row), table_(table), columns_(&columns) {}

void RowReader::fail(std::string_view column, const std::string& reason) const {
  throw RowDecodeError(table_.name(), std::string(column), reason);
}

const sql::Value& RowReader::value(std::string_view column) const {
  if (columns_ != nullptr) {
    const std::ptrdiff_t index = columns_->indexOf(column, cursor_);
    if (index == RowColumns::kNotDeclared) fail(column, "the table declares no such column");
    if (index == RowColumns::kNotCarried) fail(column, "the result row does not carry it");
    return row_.values()[static_cast<std::size_t>(index)];
  }
  if (table_.findColumn(column) == nullptr && !(table_.tracked() && isHiddenColumn(column))) {
    fail(column, "the table declares no such column");
  }
  const sql::Value* found = nullptr;
  if (prefix_) {
    std::string key = *prefix_;
    key += '.';
    key += column;
    found = row_.find(key);
  } else {
    found = row_.find(column);
  }
  if (found == nullptr) fail(column, "the result row does not carry it");
  return *found;
}

bool RowReader::isNull(std::string_view column) const { return sql::isNull(value(column)); }

const sql::Value& RowReader::nonNull(std::string_view column) const {
  const sql::Value& stored = value(column);
  if (sql::isNull(stored)) fail(column, "it holds NULL, but a value is required");
  return stored;
}

template <class V>
const V* RowReader::typedOrNull(std::string_view column, std::string_view typeName) const {
  const sql::Value& stored = value(column);
  if (sql::isNull(stored)) return nullptr;
  const V* typedValue = std::get_if<V>(&stored);
  if (typedValue == nullptr) {
    fail(column, "it holds " + std::string(storedTypeName(stored)) + ", but " + std::string(typeName) + " is expected");
  }
  return typedValue;
}

template <class V>
const V& RowReader::typed(std::string_view column, std::string_view typeName) const {
  const V* typedValue = typedOrNull<V>(column, typeName);
  if (typedValue == nullptr) fail(column, "it holds NULL, but a value is required");
  return *typedValue;
}

std::string RowReader::text(std::string_view column) const { return typed<std::string>(column, "a TEXT"); }

// The optional reads look the column up once: a mapper reads every column.
std::optional<std::string> RowReader::optionalText(std::string_view column) const {
  const std::string* text = typedOrNull<std::string>(column, "a TEXT");
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::int64_t RowReader::integer(std::string_view column) const { return typed<std::int64_t>(column, "an INTEGER"); }

std::optional<std::int64_t> RowReader::optionalInteger(std::string_view column) const {
  const std::int64_t* whole = typedOrNull<std::int64_t>(column, "an INTEGER");
  if (whole == nullptr) return std::nullopt;
  return *whole;
}

double RowReader::real(std::string_view column) const {
  const sql::Value& stored = nonNull(column);
  if (const auto* whole = std::get_if<std::int64_t>(&stored)) return static_cast<double>(*whole);
  return typed<double>(column, "a REAL");
}

std::optional<double> RowReader::optionalReal(std::string_view column) const {
  if (isNull(column)) return std::nullopt;
  return real(column);
}

sql::Blob RowReader::blob(std::string_view column) const { return typed<sql::Blob>(column, "a BLOB"); }

std::optional<sql::Blob> RowReader::optionalBlob(std::string_view column) const {
  const sql::Blob* bytes = typedOrNull<sql::Blob>(column, "a BLOB");
  if (bytes == nullptr) return std::nullopt;
  return *bytes;
}

Instant RowReader::instant(std::string_view column) const { return Instant::fromSeconds(integer(column)); }

std::optional<Instant> RowReader::optionalInstant(std::string_view column) const {
  const std::optional<std::int64_t> seconds = optionalInteger(column);
  if (!seconds) return std::nullopt;
  return Instant::fromSeconds(*seconds);
}

bool RowReader::boolean(std::string_view column) const { return BoolIntConverter::fromSql(integer(column)); }

std::optional<bool> RowReader::optionalBoolean(std::string_view column) const {
  const std::optional<std::int64_t> stored = optionalInteger(column);
  if (!stored) return std::nullopt;
  return BoolIntConverter::fromSql(*stored);
}

}  // namespace qv::query
