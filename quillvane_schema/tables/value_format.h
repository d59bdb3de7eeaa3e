// The members every row value and companion shares, written once: the text
// form "ClassName(field: value, ...)", field-by-field hashing, the JSON
// values of the row forms (instants as integer milliseconds, missing values
// as null) and the column values of optional fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/time/instant.h"
#include "crdt/query/column_values.h"
#include "crdt/query/slot.h"

namespace qv::schema::detail {

// --- One field as text: texts as they are, instants in ISO-8601 UTC,
// booleans as true or false, a missing value as null.
inline std::string fieldText(const std::string& value) { return value; }
inline std::string fieldText(std::string_view value) { return std::string(value); }
inline std::string fieldText(const char* value) { return value; }
inline std::string fieldText(std::int64_t value) { return std::to_string(value); }
inline std::string fieldText(bool value) { return value ? "true" : "false"; }
std::string fieldText(Instant value);
template <class T>
std::string fieldText(const std::optional<T>& value) {
  return value ? fieldText(*value) : std::string("null");
}
// A companion slot: "Value(x)" when present, "Value.absent()" otherwise.
template <class T>
std::string slotText(const query::Slot<T>& slot) {
  return slot.present() ? "Value(" + fieldText(slot.value()) + ")" : std::string("Value.absent()");
}

// Builds "ClassName(a: 1, b: null)".
class TextForm {
 public:
  explicit TextForm(std::string_view className) : text_(className) { text_ += '('; }

  template <class T>
  TextForm& field(std::string_view name, const T& value) {
    return raw(name, fieldText(value));
  }
  template <class T>
  TextForm& slot(std::string_view name, const query::Slot<T>& value) {
    return raw(name, slotText(value));
  }
  TextForm& raw(std::string_view name, const std::string& valueText);
  std::string str() const { return text_ + ")"; }

 private:
  std::string text_;
  bool first_ = true;
};

// --- Hashing field by field, in declared order.
inline std::size_t hashOf(const std::string& value) { return std::hash<std::string>()(value); }
inline std::size_t hashOf(std::int64_t value) { return std::hash<std::int64_t>()(value); }
inline std::size_t hashOf(bool value) { return value ? 1231 : 1237; }
inline std::size_t hashOf(Instant value) { return std::hash<std::int64_t>()(value.micros()); }
template <class T>
std::size_t hashOf(const std::optional<T>& value) {
  return value ? hashOf(*value) * 31 + 1 : 0;
}

template <class... T>
std::size_t hashFields(const T&... fields) {
  std::size_t seed = 17;
  ((seed = seed * 1000003 ^ hashOf(fields)), ...);
  return seed;
}

// --- JSON values of the row forms.
inline nlohmann::ordered_json jsonValue(const std::string& value) { return value; }
inline nlohmann::ordered_json jsonValue(std::int64_t value) { return value; }
inline nlohmann::ordered_json jsonValue(bool value) { return value; }
inline nlohmann::ordered_json jsonValue(Instant value) { return value.millis(); }
template <class T>
nlohmann::ordered_json jsonValue(const std::optional<T>& value) {
  return value ? jsonValue(*value) : nlohmann::ordered_json(nullptr);
}

// --- Column values: an optional field as its column, left out when it is
// null and `nullToAbsent` asks for that.
template <class T>
void addColumn(query::ColumnValues& values, std::string_view column, const std::optional<T>& value,
               bool nullToAbsent) {
  if (value || !nullToAbsent) values.set(column, query::toSqlValue(value));
}

}  // namespace qv::schema::detail
