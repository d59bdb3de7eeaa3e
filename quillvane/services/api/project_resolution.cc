#include "quillvane/services/api/project_resolution.h"

#include "quillvane/services/workspaces/record_timestamp.h"
#include "quillvane/startup/error_kinds.h"

namespace qv {

namespace {

const nlohmann::json* memberOf(const nlohmann::json& json, const char* key) {
  const auto found = json.find(key);
  if (found == json.end() || found->is_null()) return nullptr;
  return &*found;
}

}  // namespace

ProjectResolution ProjectResolution::fromJson(const nlohmann::json& json, Instant now) {
  if (!json.is_object()) throw FormatError("A project resolution must be a JSON object.");
  ProjectResolution resolution;
  resolution.taskKeyCanonical = requireText(json, "task_key_canonical");
  if (const auto* name = memberOf(json, "display_name")) {
    if (!name->is_string()) throw FormatError("\"display_name\" must be a text.");
    resolution.displayName = name->get<std::string>();
  }
  if (const auto* billable = memberOf(json, "is_billable_default")) {
    if (!billable->is_boolean()) throw FormatError("\"is_billable_default\" must be a bool.");
    resolution.isBillableDefault = billable->get<bool>();
  }
  if (const auto* definition = memberOf(json, "project_definition")) {
    resolution.projectDefinition = ProjectDefinition::fromJson(*definition);
  }
  resolution.fetchedAt = readFetchedAt(json, now);
  return resolution;
}

nlohmann::ordered_json ProjectResolution::toJson() const {
  nlohmann::ordered_json json;
  json["task_key_canonical"] = taskKeyCanonical;
  json["display_name"] = displayName ? nlohmann::ordered_json(*displayName) : nlohmann::ordered_json();
  json["is_billable_default"] =
      isBillableDefault ? nlohmann::ordered_json(*isBillableDefault) : nlohmann::ordered_json();
  json["project_definition"] = projectDefinition ? projectDefinition->toJson() : nlohmann::ordered_json();
  json["fetched_at"] = formatRecordTimestamp(fetchedAt);
  return json;
}

std::string ProjectResolution::toString() const {
  const std::string billable = isBillableDefault ? (*isBillableDefault ? "true" : "false") : "null";
  const std::string definition = projectDefinition ? projectDefinition->name : "null";
  return "ProjectResolution{key: " + taskKeyCanonical + ", billable: " + billable + ", definition: " + definition +
         "}";
}

}  // namespace qv
