#include "quillvane/services/workspaces/workspace_metadata.h"

#include <chrono>

#include "quillvane/services/workspaces/record_timestamp.h"
#include "quillvane/services/workspaces/workspace_color_utils.h"
#include "quillvane/startup/error_kinds.h"

namespace qv {

WorkspaceMetadata::WorkspaceMetadata(std::string id, std::string name, std::string role, std::string status,
                                     DateTime fetchedAt)
    : id_(std::move(id)),
      name_(std::move(name)),
      role_(std::move(role)),
      status_(std::move(status)),
      fetched_at_(fetchedAt) {}

WorkspaceMetadata WorkspaceMetadata::fromJson(const nlohmann::json& json, const Clock& clock) {
  if (!json.is_object()) throw FormatError("A workspace must be a JSON object.");
  auto id = requireText(json, "workspace_id");
  auto name = requireText(json, "workspace_name");
  auto role = requireText(json, "role");
  auto status = requireText(json, "status");
  return WorkspaceMetadata(std::move(id), std::move(name), std::move(role), std::move(status),
                           readFetchedAt(json, clock.now()));
}

nlohmann::ordered_json WorkspaceMetadata::toJson() const {
  nlohmann::ordered_json json;
  json["workspace_id"] = id_;
  json["workspace_name"] = name_;
  json["role"] = role_;
  json["status"] = status_;
  json["fetched_at"] = formatRecordTimestamp(fetched_at_);
  return json;
}

bool WorkspaceMetadata::isStale(const Clock& clock) const {
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(clock.now() - fetched_at_.instant());
  return hours.count() > 23;
}

Rgba WorkspaceMetadata::identityColor(bool isDark) const { return WorkspaceColorUtils::deriveColor(id_, isDark); }

std::string WorkspaceMetadata::toString() const {
  return "WorkspaceMetadata{id: " + id_ + ", name: " + name_ + ", role: " + role_ + ", status: " + status_ + "}";
}

}  // namespace qv
