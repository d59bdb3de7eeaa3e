#include "quillvane_schema/tables/converters.h"

namespace qv::schema {

std::string_view userTypeName(UserType type) {
  switch (type) {
    case UserType::system: return "system";
    case UserType::integration: return "integration";
  }
  return "system";
}

std::optional<UserType> userTypeFromName(std::string_view name) {
  if (name == "system") return UserType::system;
  if (name == "integration") return UserType::integration;
  return std::nullopt;
}

std::string_view syncTypeName(SyncType type) {
  switch (type) {
    case SyncType::jira: return "jira";
  }
  return "jira";
}

std::optional<SyncType> syncTypeFromName(std::string_view name) {
  if (name == "jira") return SyncType::jira;
  return std::nullopt;
}

}  // namespace qv::schema
