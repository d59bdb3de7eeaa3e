#include "quillvane/services/workspaces/project_definition.h"

#include "quillvane/services/workspaces/record_timestamp.h"
#include "quillvane/startup/error_kinds.h"

namespace qv {

ProjectDefinition ProjectDefinition::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw FormatError("A project definition must be a JSON object.");
  const auto id = json.find("id");
  const bool fits = id != json.end() && id->is_number_integer() &&
                    !(id->is_number_unsigned() && id->get<std::uint64_t>() > INT64_MAX);
  if (!fits) throw FormatError("\"id\" must be an integer.");
  ProjectDefinition definition;
  definition.id = id->get<std::int64_t>();
  definition.name = requireText(json, "name");
  definition.scope = requireText(json, "scope");
  return definition;
}

nlohmann::ordered_json ProjectDefinition::toJson() const {
  nlohmann::ordered_json json;
  json["id"] = id;
  json["name"] = name;
  json["scope"] = scope;
  return json;
}

std::string ProjectDefinition::toString() const {
  return "ProjectDefinition{id: " + std::to_string(id) + ", name: " + name + ", scope: " + scope + "}";
}

}  // namespace qv
