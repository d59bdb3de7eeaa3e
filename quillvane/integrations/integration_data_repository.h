// IntegrationDataRepository: the title-completion texts that come from
// outside, one part per source (Jira issues, Multica issues per workspace,
// the workspaces' project keys). Each source replaces only its own part; the
// merged list (Jira, then Multica, then project keys, exact duplicates
// dropped, first place kept) is announced synchronously on every change,
// inside the update call. After dispose() updates still replace their part
// but announce nothing. One per session, on the loop.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/stream.h"
#include "base/async/task.h"
#include "base/text/utf16_order.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv {

// One Multica issue offered for completion, with the workspace it came from.
struct MulticaIntegrationSuggestion {
  std::string workspaceId;
  std::string workspaceName;
  std::string workspaceSlug;
  std::string identifier;
  std::string title;

  bool operator==(const MulticaIntegrationSuggestion&) const = default;
};

class IntegrationDataRepository {
 public:
  // The merged completion entries, a new list on every call.
  std::vector<std::string> data() const;
  // Workspace by workspace in plain string order of the id, each in stored order.
  std::vector<MulticaIntegrationSuggestion> multicaSuggestions() const;
  // "identifier@title", with " [name · slug]" where the identifier (compared
  // upper-cased) occurs in more than one workspace.
  std::vector<std::string> multicaData() const;

  void updateJira(std::vector<std::string> entries);
  void updateProjectKeys(std::vector<std::string> entries);

  // Replaces the workspace's list; announces.
  void updateMulticaWorkspace(const std::string& workspaceId, std::vector<MulticaIntegrationSuggestion> suggestions);
  // Announces only when the workspace had a list.
  void removeMulticaWorkspace(const std::string& workspaceId);
  // Drops every workspace not in `workspaceIds`; announces only when one went.
  void retainMulticaWorkspaces(const std::set<std::string>& workspaceIds);
  // Drops every workspace's list; announces.
  void updateMultica();

  // The first Jira entry whose key (text before its first "@", trimmed,
  // upper-cased) equals the title's; the Multica entries and project keys
  // are not consulted.
  std::optional<std::string> exactJiraIdentifier(std::string_view title) const;

  // Every announcement carries the current data().
  EventStream<std::vector<std::string>>& stream() { return stream_; }
  void dispose() { closed_ = true; }
  bool isDisposed() const { return closed_; }

 private:
  void emit();

  std::vector<std::string> jira_;
  std::map<std::string, std::vector<MulticaIntegrationSuggestion>, Utf16Less> multica_;
  std::vector<std::string> project_keys_;
  EventStream<std::vector<std::string>> stream_;
  bool closed_ = false;
};

}  // namespace qv
