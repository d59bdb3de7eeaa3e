// A value of the typed preference store: a text, a boolean, an integer, a
// double or a list of texts. Integers and doubles stay apart, also in JSON: a
// double is always written with a decimal point or an exponent, an integer
// never, and a JSON number reads back as a double exactly when it has one.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv {

using PreferenceValue = std::variant<std::string, bool, std::int64_t, double, std::vector<std::string>>;
// Keys in plain byte order.
using PreferenceMap = std::map<std::string, PreferenceValue>;

nlohmann::json preferenceValueToJson(const PreferenceValue& value);
// None for every other JSON shape: null, objects, arrays with a non-text
// element, integers beyond the 64-bit range.
std::optional<PreferenceValue> preferenceValueFromJson(const nlohmann::json& json);

// One JSON object of the map's entries.
nlohmann::json preferenceMapToJson(const PreferenceMap& values);

}  // namespace qv
