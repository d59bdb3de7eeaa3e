// WorkspaceMetadataService: which team workspaces the signed-in user belongs
// to. The backend's current-user record is the authority; its workspace list
// is cached per account in the preference store for up to a day and for
// offline use, and without either the device's own team keys stand in.
// Every successful fetch also tells the key manager which workspaces are
// still the user's, so the key material of the others is revoked and
// cleaned up; a user left without workspaces loses the workspace-scoped
// local state too.
//
// Promises: getWorkspaces fails only when the logged-in test or the token
// read fails; an answer that is not a user record with a "workspaces" list
// is a failed fetch (nothing is revoked or cleared); revocation and cleanup
// never fail the call. Each call does the whole work; overlapping calls are
// independent. Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/stream.h"
#include "base/async/task.h"
#include "crdt/hlc.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/workspaces/workspace_metadata.h"

namespace qv {

class AppLogger;
class PreferenceStore;
class ProjectResolutionService;
class QuillvaneApiService;
namespace schema {
class Database;
}

inline constexpr char kWorkspaceMetadataCacheKey[] = "workspace_metadata_cache";
inline constexpr char kWorkspaceMetadataCachePrefix[] = "workspace_metadata_cache_v2::";

struct WorkspaceMetadataCollaborators {
  std::shared_ptr<QuillvaneApiService> api;
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  // The entry database, whose unsent team Epochs keep their data keys.
  std::shared_ptr<schema::Database> database;
  // The device's preference store, asked for at first use.
  std::function<std::shared_ptr<PreferenceStore>()> preferences;
  // The session's project resolution service, when there is one.
  std::function<std::shared_ptr<ProjectResolutionService>()> projectResolution;
  // The sync settings' HTTP state on this node: a workspace scope's upload
  // cursor, and clearing every scope's state. Without them no row counts as
  // uploaded and no HTTP state is cleared.
  std::function<std::optional<std::string>(const std::string& nodeId, const std::string& workspaceId)>
      httpUploadCursor;
  std::function<Task<void>(std::string nodeId)> clearHttpSyncState;
  std::shared_ptr<AppLogger> log;
  const Clock* clock = &SystemClock::instance();
};

class WorkspaceMetadataService {
 public:
  explicit WorkspaceMetadataService(WorkspaceMetadataCollaborators collaborators);

  // The active workspaces, sorted by lower-cased name; also published on
  // workspaces().
  Task<std::vector<WorkspaceMetadata>> getWorkspaces(bool forceRefresh = false);

  // Every list getWorkspaces answers, latest replayed to a new listener.
  BehaviorStream<std::vector<WorkspaceMetadata>>& workspaces() { return workspaces_; }

  // The cache key of the account of `accessToken`: its "sub", else its
  // "user_id", else the unscoped key.
  static std::string cacheKeyFor(const std::optional<std::string>& accessToken);
  // Lower-cased names in code-unit order.
  static void sortByName(std::vector<WorkspaceMetadata>& workspaces);

 private:
  struct FetchedUser {
    std::optional<std::string> principal;
    std::vector<WorkspaceMetadata> workspaces;
  };

  Task<std::vector<WorkspaceMetadata>> resolveWorkspaces(bool forceRefresh);
  Task<FetchedUser> fetchCurrentUser();
  std::optional<std::vector<WorkspaceMetadata>> cachedWorkspaces(const std::string& key) const;
  Task<void> cacheWorkspaces(std::string key, std::vector<WorkspaceMetadata> workspaces);
  Task<std::vector<WorkspaceMetadata>> offlineFallbackWorkspaces();
  Task<std::vector<WorkspaceMetadata>> fromCacheOrOffline(std::optional<std::vector<WorkspaceMetadata>> cached);
  Task<void> revokeOtherWorkspaces(std::set<std::string> activeIds);
  Task<void> cleanUpTeamKeys(std::optional<std::string> principal, std::set<std::string> activeIds);
  // For each workspace, the data keys of its encrypted team Epochs modified
  // after the workspace's upload cursor: not yet uploaded, so still needed.
  Task<keys::EpochKeyManager::PendingTeamDeks> pendingTeamDeksForCleanup(std::optional<std::string> principal);
  std::optional<crdt::Hlc> uploadCursorOf(const std::string& workspaceId, const std::string& nodeId) const;
  Task<void> clearWorkspaceScopedLocalState();
  std::vector<WorkspaceMetadata> activeSorted(std::vector<WorkspaceMetadata> workspaces) const;

  WorkspaceMetadataCollaborators with_;
  BehaviorStream<std::vector<WorkspaceMetadata>> workspaces_;
};

}  // namespace qv
