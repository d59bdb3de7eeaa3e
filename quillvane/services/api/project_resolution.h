// ProjectResolution: what the backend resolved for one canonical project key
// of a workspace (its display name, billable default and definition), as
// kept in the preference store.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "base/time/instant.h"

namespace qv {

struct ProjectResolution {
  std::string taskKeyCanonical;
  std::optional<std::string> displayName;
  std::optional<bool> isBillableDefault;
  std::optional<nlohmann::json> projectDefinition;
  Instant fetchedAt;

  // "task_key_canonical" (text, required), "display_name" (text), 
  // "is_billable_default" (bool), "project_definition" (object) and
  // "fetched_at" (ISO-8601 text; absent: `now`). A member of another shape,
  // or a missing key, throws FormatError.
  static ProjectResolution fromJson(const nlohmann::json& json, Instant now);
};

}  // namespace qv
