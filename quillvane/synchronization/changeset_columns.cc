#include "quillvane/synchronization/changeset_columns.h"

#include <cstdint>
#include <variant>

namespace qv::synchronization {

const crdt::ChangesetValue* columnValue(const crdt::ChangesetRow& row, std::string_view column) {
  for (const auto& [name, value] : row) {
    if (name == column) return &value;
  }
  return nullptr;
}

std::optional<std::string> columnText(const crdt::ChangesetRow& row, std::string_view column) {
  const crdt::ChangesetValue* value = columnValue(row, column);
  if (value == nullptr || std::holds_alternative<std::monostate>(*value)) return std::nullopt;
  std::string text;
  if (const auto* string = std::get_if<std::string>(value)) {
    text = *string;
  } else {
    text = crdt::displayValue(*value);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

bool isTrueFlag(const crdt::ChangesetRow& row, std::string_view column) {
  const crdt::ChangesetValue* value = columnValue(row, column);
  if (value == nullptr) return false;
  if (const auto* integer = std::get_if<std::int64_t>(value)) return *integer == 1;
  return false;
}

nlohmann::json valueJson(const crdt::ChangesetValue& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<V, crdt::Hlc>) {
          return v.toString();
        } else if constexpr (std::is_same_v<V, sql::Blob>) {
          return crdt::displayValue(v);
        } else {
          return v;
        }
      },
      value);
}

nlohmann::json rowJson(const crdt::ChangesetRow& row) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [column, value] : row) object[column] = valueJson(value);
  return object;
}

}  // namespace qv::synchronization
