#include "quillvane/config/config_json.h"

#include <string_view>

#include "quillvane/config/app_config_errors.h"

namespace qv {

namespace {

void requireObject(const ConfigJson& value, const char* role) {
  if (!value.is_object()) {
    throw AppConfigTypeError(std::string("The ") + role + " of a configuration merge must be a JSON object.");
  }
}

bool endsWithDebug(std::string_view key) {
  constexpr std::string_view suffix = "Debug";
  return key.size() >= suffix.size() && key.substr(key.size() - suffix.size()) == suffix;
}

}  // namespace

ConfigJson deepMerge(const ConfigJson& base, const ConfigJson& override) {
  requireObject(base, "base");
  requireObject(override, "override");
  ConfigJson result = base;
  for (const auto& [key, value] : override.items()) {
    auto existing = result.find(key);
    if (existing != result.end() && existing->is_object() && value.is_object()) {
      *existing = deepMerge(*existing, value);
    } else {
      result[key] = value;
    }
  }
  return result;
}

ConfigJson normalizeDebugOverrides(const ConfigJson& object) {
  requireObject(object, "input");
  ConfigJson result = ConfigJson::object();
  for (const auto& [key, value] : object.items()) {
    if (!endsWithDebug(key)) result[key] = value;
  }
  return result;
}

}  // namespace qv
