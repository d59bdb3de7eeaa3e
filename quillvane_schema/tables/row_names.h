// How verification errors name the row they refuse: the class and the id,
// never the other values (titles and notes are private texts).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crdt/query/slot.h"

namespace qv::schema {

inline std::string rowName(std::string_view className, const std::optional<std::string>& id) {
  return std::string(className) + " (id " + (id ? *id : std::string("not given")) + ")";
}
inline std::string rowName(std::string_view className, const std::string& id) {
  return rowName(className, std::optional<std::string>(id));
}
inline std::string rowName(std::string_view className, const query::Slot<std::string>& id) {
  return rowName(className, id.present() ? std::optional<std::string>(id.value()) : std::nullopt);
}

}  // namespace qv::schema
