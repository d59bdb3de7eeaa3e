// ProjectResolution: what the backend resolved for one canonical project key
// of a workspace (its display name, billable default and definition), as
// kept in the preference store. Equality looks at the key alone.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "base/time/instant.h"
#include "quillvane/services/workspaces/project_definition.h"
#include "quillvane/utils/time_utils.h"

namespace qv {

struct ProjectResolution {
  std::string taskKeyCanonical;
  std::optional<std::string> displayName;
  std::optional<bool> isBillableDefault;
  std::optional<ProjectDefinition> projectDefinition;
  DateTime fetchedAt = DateTime::utc(Instant::epoch());

  // "task_key_canonical" (text, required), "display_name" (text or null),
  // "is_billable_default" (bool or null), "project_definition" (object or
  // null) and "fetched_at" (ISO-8601 text; missing or null: `now`, local).
  // A member of another shape, or a missing key, throws FormatError.
  static ProjectResolution fromJson(const nlohmann::json& json, Instant now);
  // All five keys in that order; an absent value is written as null.
  nlohmann::ordered_json toJson() const;
  std::string toString() const;

  bool operator==(const ProjectResolution& other) const { return taskKeyCanonical == other.taskKeyCanonical; }
};

}  // namespace qv
