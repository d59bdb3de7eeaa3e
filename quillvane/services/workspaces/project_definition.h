// ProjectDefinition: the backend's definition of a project, carried inside a
// project resolution. Immutable; equality looks at the id alone.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace qv {

struct ProjectDefinition {
  std::int64_t id = 0;
  std::string name;
  std::string scope;

  // An integer "id" and the texts "name" and "scope"; else FormatError.
  static ProjectDefinition fromJson(const nlohmann::json& json);
  // {"id", "name", "scope"} in that order.
  nlohmann::ordered_json toJson() const;
  std::string toString() const;

  bool operator==(const ProjectDefinition& other) const { return id == other.id; }
};

}  // namespace qv
