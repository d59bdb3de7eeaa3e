#include "quillvane/services/api/project_resolution.h"

#include <glib.h>

#include "quillvane/startup/error_kinds.h"

namespace qv {

namespace {

const nlohmann::json* memberOf(const nlohmann::json& json, const char* key) {
  const auto found = json.find(key);
  if (found == json.end() || found->is_null()) return nullptr;
  return &*found;
}

Instant parseIso8601(const std::string& text) {
  GDateTime* parsed = g_date_time_new_from_iso8601(text.c_str(), nullptr);
  if (parsed == nullptr) throw FormatError("\"fetched_at\" is not an ISO-8601 time.");
  const Instant instant = Instant::fromMicros(g_date_time_to_unix(parsed) * 1000000 + g_date_time_get_microsecond(parsed));
  g_date_time_unref(parsed);
  return instant;
}

}  // namespace

ProjectResolution ProjectResolution::fromJson(const nlohmann::json& json, Instant now) {
  if (!json.is_object()) throw FormatError("A project resolution must be a JSON object.");
  ProjectResolution resolution;
  const auto* key = memberOf(json, "task_key_canonical");
  if (key == nullptr || !key->is_string()) throw FormatError("\"task_key_canonical\" must be a text.");
  resolution.taskKeyCanonical = key->get<std::string>();
  if (const auto* name = memberOf(json, "display_name")) {
    if (!name->is_string()) throw FormatError("\"display_name\" must be a text.");
    resolution.displayName = name->get<std::string>();
  }
  if (const auto* billable = memberOf(json, "is_billable_default")) {
    if (!billable->is_boolean()) throw FormatError("\"is_billable_default\" must be a bool.");
    resolution.isBillableDefault = billable->get<bool>();
  }
  if (const auto* definition = memberOf(json, "project_definition")) {
    if (!definition->is_object()) throw FormatError("\"project_definition\" must be an object.");
    resolution.projectDefinition = *definition;
  }
  resolution.fetchedAt = now;
  if (const auto* fetched = memberOf(json, "fetched_at")) {
    if (!fetched->is_string()) throw FormatError("\"fetched_at\" must be a text.");
    resolution.fetchedAt = parseIso8601(fetched->get<std::string>());
  }
  return resolution;
}

}  // namespace qv
