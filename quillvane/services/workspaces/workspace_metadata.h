// WorkspaceMetadata: one team workspace the user belongs to, as the backend's
// current-user answer gives it and the workspace caches keep it. Immutable;
// one record per workspace id: equality and hash look at the id alone.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <string>

#include "base/async/clock.h"
#include "quillvane/theme/rgba.h"
#include "quillvane/utils/time_utils.h"

namespace qv {

class WorkspaceMetadata {
 public:
  WorkspaceMetadata(std::string id, std::string name, std::string role, std::string status, DateTime fetchedAt);

  // The four texts are required; a missing "fetched_at" (or null) means the
  // local time of `clock`. Anything else of the wrong shape throws
  // FormatError.
  static WorkspaceMetadata fromJson(const nlohmann::json& json, const Clock& clock = SystemClock::instance());
  // "workspace_id", "workspace_name", "role", "status", "fetched_at", in that order.
  nlohmann::ordered_json toJson() const;

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& role() const { return role_; }
  const std::string& status() const { return status_; }
  DateTime fetchedAt() const { return fetched_at_; }

  bool isActive() const { return status_ == "active"; }
  // Stale once 24 whole hours have passed since the fetch.
  bool isStale(const Clock& clock = SystemClock::instance()) const;
  Rgba identityColor(bool isDark) const;

  std::string toString() const;
  bool operator==(const WorkspaceMetadata& other) const { return id_ == other.id_; }

 private:
  std::string id_;
  std::string name_;
  std::string role_;
  std::string status_;
  DateTime fetched_at_;
};

}  // namespace qv

template <>
struct std::hash<qv::WorkspaceMetadata> {
  std::size_t operator()(const qv::WorkspaceMetadata& workspace) const noexcept {
    return std::hash<std::string>{}(workspace.id());
  }
};
