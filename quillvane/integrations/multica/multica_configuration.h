// The profile's Multica set-up as values: the server, the signed-in user and
// the configured workspaces with their filters and status catalogs, and its
// document form ("multica.configuration_v2", members in a fixed order).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillvane/integrations/multica/multica_models.h"

namespace qv::multica {

enum class MulticaAssignmentFilter { all, assignedToMe };
enum class MulticaStatusFilter { all, inProgress, selected };

// "all", "assignedToMe", ...; and "MulticaStatusFilter.selected" for logs.
std::string nameOf(MulticaAssignmentFilter filter);
std::string nameOf(MulticaStatusFilter filter);
std::string toString(MulticaAssignmentFilter filter);
std::string toString(MulticaStatusFilter filter);

struct MulticaWorkspaceConfiguration {
  std::string id;
  std::string slug;
  std::string name;
  bool enabled = true;
  MulticaAssignmentFilter assignmentFilter = MulticaAssignmentFilter::all;
  MulticaStatusFilter statusFilter = MulticaStatusFilter::all;
  std::vector<std::string> selectedStatusKeys;
  std::vector<MulticaIssueStatus> statuses;

  // The id, else the slug: what requests name the workspace by.
  const std::string& requestIdentity() const { return id.empty() ? slug : id; }

  struct Changes {
    std::optional<bool> enabled = std::nullopt;
    std::optional<MulticaAssignmentFilter> assignmentFilter = std::nullopt;
    std::optional<MulticaStatusFilter> statusFilter = std::nullopt;
    std::optional<std::vector<std::string>> selectedStatusKeys = std::nullopt;
  };
  // Id, slug, name and statuses never change.
  MulticaWorkspaceConfiguration copyWith(const Changes& changes) const;

  nlohmann::ordered_json toJson() const;
  // None for a value that is no workspace entry.
  static std::optional<MulticaWorkspaceConfiguration> fromJson(const nlohmann::json& value);

  bool operator==(const MulticaWorkspaceConfiguration&) const = default;
};

struct MulticaConfiguration {
  std::string serverUrl;
  std::vector<MulticaWorkspaceConfiguration> workspaces;
  std::optional<std::string> currentUserId;
  std::optional<std::string> legacyWorkspaceId;

  // The workspaces; without any, the one the legacy id names; else none.
  std::vector<MulticaWorkspaceConfiguration> effectiveWorkspaces() const;
  // The first effective workspace's request identity, or "".
  std::string workspaceId() const;
  MulticaConfiguration copyWith(std::vector<MulticaWorkspaceConfiguration> workspaces) const;
  nlohmann::ordered_json toJson() const;

  static bool looksLikeUuid(const std::string& text);

  bool operator==(const MulticaConfiguration&) const = default;
};

struct MulticaCredentials {
  MulticaConfiguration configuration;
  std::string personalAccessToken;
};

}  // namespace qv::multica
