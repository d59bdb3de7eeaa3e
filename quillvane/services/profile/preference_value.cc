#include "quillvane/services/profile/preference_value.h"

#include <limits>

namespace qv {
namespace {

bool isListOfTexts(const nlohmann::json& json) {
  for (const nlohmann::json& element : json) {
    if (!element.is_string()) return false;
  }
  return true;
}

}  // namespace

nlohmann::json preferenceValueToJson(const PreferenceValue& value) {
  return std::visit([](const auto& held) { return nlohmann::json(held); }, value);
}

std::optional<PreferenceValue> preferenceValueFromJson(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::string:
      return json.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return json.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return json.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      if (json.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(json.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return json.get<double>();
    case nlohmann::json::value_t::array:
      if (!isListOfTexts(json)) return std::nullopt;
      return json.get<std::vector<std::string>>();
    default:
      return std::nullopt;
  }
}

nlohmann::json preferenceMapToJson(const PreferenceMap& values) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : values) object[key] = preferenceValueToJson(value);
  return object;
}

}  // namespace qv
