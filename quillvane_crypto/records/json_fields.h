// Field readers of the key records: scalars read as their text form, and
// missing or mistyped values give nothing, so readers fall back to defaults.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::crypto {

// A text as is, a number as its decimal text, a boolean as "true"/"false";
// null, lists and maps give nothing.
std::optional<std::string> scalarText(const nlohmann::ordered_json& value);

// The first of `keys` (aliases in order of preference) holding a scalar.
std::optional<std::string> readScalarText(const nlohmann::ordered_json& object, std::initializer_list<std::string_view> keys);

// The member, or JSON null when absent.
const nlohmann::ordered_json& memberOrNull(const nlohmann::ordered_json& object, std::string_view key);

// A "metadata" member: absent or null gives an empty map; anything but a map
// is a FormatError naming `record`.
nlohmann::ordered_json readMetadata(const nlohmann::ordered_json& object, std::string_view record);

// A text or JSON null.
nlohmann::ordered_json textOrNull(const std::optional<std::string>& value);

}  // namespace qv::crypto
