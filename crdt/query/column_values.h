// Column values of a write: SQL values by column name in a fixed order, and
// the conversions from the program's field types to SQL values (booleans as
// INTEGER 1 or 0, instants as whole seconds since 1970, absent optionals as
// NULL). Companions fill one from their present slots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time/instant.h"
#include "crdt/query/slot.h"
#include "sql/value.h"

namespace qv::query {

// Booleans stored as INTEGER: true is 1, false 0; any non-zero integer reads
// as true.
struct BoolIntConverter {
  static std::int64_t toSql(bool value) { return value ? 1 : 0; }
  static bool fromSql(std::int64_t value) { return value != 0; }
};

inline sql::Value toSqlValue(std::nullopt_t) { return sql::Value(); }
inline sql::Value toSqlValue(const std::string& value) { return sql::Value(value); }
inline sql::Value toSqlValue(std::string_view value) { return sql::Value(std::string(value)); }
inline sql::Value toSqlValue(const char* value) { return sql::Value(std::string(value)); }
inline sql::Value toSqlValue(std::int64_t value) { return sql::Value(value); }
inline sql::Value toSqlValue(int value) { return sql::Value(static_cast<std::int64_t>(value)); }
inline sql::Value toSqlValue(double value) { return sql::Value(value); }
inline sql::Value toSqlValue(bool value) { return sql::Value(BoolIntConverter::toSql(value)); }
// Whole seconds; a fraction of a second is dropped (towards the past).
inline sql::Value toSqlValue(Instant value) { return sql::Value(value.seconds()); }
inline sql::Value toSqlValue(const sql::Blob& value) { return sql::Value(value); }
inline sql::Value toSqlValue(const sql::Value& value) { return value; }
template <class T>
sql::Value toSqlValue(const std::optional<T>& value) {
  return value ? toSqlValue(*value) : sql::Value();
}

class ColumnValues {
 public:
  using Entry = std::pair<std::string, sql::Value>;

  ColumnValues() = default;
  ColumnValues(std::initializer_list<Entry> entries) {
    for (const Entry& entry : entries) set(entry.first, entry.second);
  }

  // Replaces the value of a column already held, else appends the column.
  void set(std::string_view column, sql::Value value) {
    for (Entry& entry : entries_) {
      if (entry.first == column) {
        entry.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::string(column), std::move(value));
  }

  // Adds the slot's value when it is present; an absent slot stays out.
  template <class T>
  void add(std::string_view column, const Slot<T>& slot) {
    if (slot.present()) set(column, toSqlValue(slot.value()));
  }
  // The same through a converter (enumerations by name and the like).
  template <class T, class Convert>
  void add(std::string_view column, const Slot<T>& slot, Convert convert) {
    if (slot.present()) set(column, convert(slot.value()));
  }

  const sql::Value* find(std::string_view column) const {
    for (const Entry& entry : entries_) {
      if (entry.first == column) return &entry.second;
    }
    return nullptr;
  }
  bool contains(std::string_view column) const { return find(column) != nullptr; }
  void erase(std::string_view column) {
    std::erase_if(entries_, [&](const Entry& entry) { return entry.first == column; });
  }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  friend bool operator==(const ColumnValues&, const ColumnValues&) = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace qv::query
