#include "quillvane/services/workspaces/workspace_metadata_service.h"

#include <algorithm>
#include <iostream>

#include "base/text/unicode_case.h"
#include "base/text/utf16_order.h"
#include "quillvane/services/api/jwt_utils.h"
#include "quillvane/services/api/project_resolution_service.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/workspaces/record_timestamp.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane/synchronization/sync_eligibility_filter.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/database.h"
#include "quillvane_schema/sync/hlc_base32.h"

namespace qv {

namespace {

using Json = nlohmann::json;

// Sync state of the profile that names no workspace id of its own.

std::optional<std::string> nonEmptyText(const Json& value) {
  std::optional<std::string> text;
  if (value.is_string()) text = value.get<std::string>();
  if (value.is_number_integer()) text = std::to_string(value.get<std::int64_t>());
  if (value.is_number_unsigned()) text = std::to_string(value.get<std::uint64_t>());
  if (text && text->empty()) text.reset();
  return text;
}

std::set<std::string> activeIdsOf(const std::vector<WorkspaceMetadata>& workspaces) {
  std::set<std::string> ids;
  for (const WorkspaceMetadata& workspace : workspaces) {
    if (workspace.isActive()) ids.insert(workspace.id());
  }
  return ids;
}

bool isTeamCiphertext(const schema::Epoch& row) {
  return row.isEncrypted && row.visibility == "team" && row.workspaceId && !row.workspaceId->empty();
}

}  // namespace

WorkspaceMetadataService::WorkspaceMetadataService(WorkspaceMetadataCollaborators collaborators)
    : with_(std::move(collaborators)) {}

std::string WorkspaceMetadataService::cacheKeyFor(const std::optional<std::string>& accessToken) {
  if (!accessToken || accessToken->empty()) return kWorkspaceMetadataCacheKey;
  try {
    AppLogger* quiet = nullptr;
    const Json claims = JwtUtils::decodeToken(*accessToken, quiet);
    for (const char* claim : {"sub", "user_id"}) {
      const auto found = claims.find(claim);
      if (found == claims.end()) continue;
      const std::optional<std::string> principal = nonEmptyText(*found);
      if (principal) return kWorkspaceMetadataCachePrefix + *principal;
    }
  } catch (const std::exception&) {
  }
  return kWorkspaceMetadataCacheKey;
}

void WorkspaceMetadataService::sortByName(std::vector<WorkspaceMetadata>& workspaces) {
  std::stable_sort(workspaces.begin(), workspaces.end(), [](const WorkspaceMetadata& a, const WorkspaceMetadata& b) {
    return compareUtf16(toLowerUnicode(a.name()), toLowerUnicode(b.name())) < 0;
  });
}

std::vector<WorkspaceMetadata> WorkspaceMetadataService::activeSorted(std::vector<WorkspaceMetadata> workspaces) const {
  std::erase_if(workspaces, [](const WorkspaceMetadata& workspace) { return !workspace.isActive(); });
  sortByName(workspaces);
  return workspaces;
}

Task<std::vector<WorkspaceMetadata>> WorkspaceMetadataService::getWorkspaces(bool forceRefresh) {
  std::vector<WorkspaceMetadata> answer = co_await resolveWorkspaces(forceRefresh);
  workspaces_.add(answer);
  co_return answer;
}

Task<std::vector<WorkspaceMetadata>> WorkspaceMetadataService::resolveWorkspaces(bool forceRefresh) {
  const std::optional<std::string> token = co_await with_.api->getAccessToken();
  const std::string key = cacheKeyFor(token);
  const bool loggedIn = co_await with_.api->isLoggedIn();
  const std::optional<std::vector<WorkspaceMetadata>> cached = cachedWorkspaces(key);
  if (!forceRefresh && cached && !cached->front().isStale(*with_.clock)) co_return activeSorted(*cached);
  if (!loggedIn) co_return co_await fromCacheOrOffline(cached);

  std::optional<FetchedUser> user;
  try {
    user = co_await fetchCurrentUser();
  } catch (const std::exception& error) {
    with_.log->warning(std::string("[WORKSPACES] Workspace fetch failed: ") + error.what());
  }
  if (!user) co_return co_await fromCacheOrOffline(cached);

  const std::set<std::string> activeIds = activeIdsOf(user->workspaces);
  co_await revokeOtherWorkspaces(activeIds);
  co_await cacheWorkspaces(key, user->workspaces);
  co_await cleanUpTeamKeys(user->principal, activeIds);
  co_return activeSorted(std::move(user->workspaces));
}

Task<WorkspaceMetadataService::FetchedUser> WorkspaceMetadataService::fetchCurrentUser() {
  const Json record = co_await with_.api->getCurrentUser();
  // Without the list the answer says nothing about membership; taking it as
  // "no workspaces" would revoke every team workspace.
  const auto list = record.is_object() ? record.find("workspaces") : record.end();
  if (!record.is_object() || list == record.end() || !list->is_array()) {
    throw FormatError("The current user record has no workspaces list.");
  }
  FetchedUser user;
  if (const auto id = record.find("id"); id != record.end()) user.principal = nonEmptyText(*id);
  for (const Json& workspace : *list) user.workspaces.push_back(WorkspaceMetadata::fromJson(workspace, *with_.clock));
  co_return user;
}

std::optional<std::vector<WorkspaceMetadata>> WorkspaceMetadataService::cachedWorkspaces(const std::string& key) const {
  try {
    const std::shared_ptr<PreferenceStore> preferences = with_.preferences ? with_.preferences() : nullptr;
    const std::optional<std::string> text = preferences ? preferences->getString(key) : std::nullopt;
    if (!text) return std::nullopt;
    const Json cache = Json::parse(*text);
    const Json& list = cache.at("workspaces");
    if (!list.is_array()) return std::nullopt;
    std::vector<WorkspaceMetadata> workspaces;
    for (const Json& workspace : list) workspaces.push_back(WorkspaceMetadata::fromJson(workspace, *with_.clock));
    if (workspaces.empty()) return std::nullopt;
    return workspaces;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Task<void> WorkspaceMetadataService::cacheWorkspaces(std::string key, std::vector<WorkspaceMetadata> workspaces) {
  std::string failure;
  try {
    const std::shared_ptr<PreferenceStore> preferences = with_.preferences ? with_.preferences() : nullptr;
    if (!preferences) throw std::runtime_error("no preference store");
    nlohmann::ordered_json cache;
    cache["fetched_at"] = formatRecordTimestamp(DateTime::local(with_.clock->now()));
    cache["workspaces"] = nlohmann::ordered_json::array();
    for (const WorkspaceMetadata& workspace : workspaces) cache["workspaces"].push_back(workspace.toJson());
    co_await preferences->setString(key, cache.dump());
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure.empty()) std::cout << "Warning: Failed to cache workspace metadata: " << failure << std::endl;
}

Task<std::vector<WorkspaceMetadata>> WorkspaceMetadataService::fromCacheOrOffline(
    std::optional<std::vector<WorkspaceMetadata>> cached) {
  if (cached) co_return activeSorted(std::move(*cached));
  co_return co_await offlineFallbackWorkspaces();
}

Task<std::vector<WorkspaceMetadata>> WorkspaceMetadataService::offlineFallbackWorkspaces() {
  std::vector<WorkspaceMetadata> workspaces;
  try {
    const std::vector<std::string> held = co_await with_.keyManager->listAvailableTeamWorkspaces();
    const DateTime now = DateTime::local(with_.clock->now());
    for (const std::string& id : held) workspaces.emplace_back(id, id, "member", "active", now);
  } catch (const std::exception&) {
    workspaces.clear();
  }
  sortByName(workspaces);
  co_return workspaces;
}

Task<void> WorkspaceMetadataService::revokeOtherWorkspaces(std::set<std::string> activeIds) {
  try {
    co_await with_.keyManager->revokeTeamWorkspacesExcept(std::move(activeIds));
  } catch (const std::exception& error) {
    with_.log->warning(std::string("[WORKSPACES] Team workspace revocation failed: ") + error.what());
  }
}

Task<void> WorkspaceMetadataService::cleanUpTeamKeys(std::optional<std::string> principal,
                                                     std::set<std::string> activeIds) {
  try {
    keys::EpochKeyManager::PendingTeamDeks pending = co_await pendingTeamDeksForCleanup(std::move(principal));
    const bool noWorkspaceLeft = activeIds.empty();
    co_await with_.keyManager->clearAllTeamKeys(std::move(activeIds), std::move(pending));
    if (noWorkspaceLeft) co_await clearWorkspaceScopedLocalState();
  } catch (const std::exception& error) {
    with_.log->warning(std::string("[WORKSPACES] Team key cleanup skipped: ") + error.what());
  }
}

Task<keys::EpochKeyManager::PendingTeamDeks> WorkspaceMetadataService::pendingTeamDeksForCleanup(
    std::optional<std::string> principal) {
  if (!principal || principal->empty()) {
    throw crypto::StateError("Authenticated principal is unavailable; refusing Team key cleanup.");
  }
  const std::vector<std::string> held = co_await with_.keyManager->listAvailableTeamWorkspaces();
  std::set<std::string> workspaceIds(held.begin(), held.end());
  const std::vector<schema::Epoch> rows = co_await with_.database->epochsDao().getEpochs();
  for (const schema::Epoch& row : rows) {
    if (isTeamCiphertext(row)) workspaceIds.insert(*row.workspaceId);
  }
  const std::string node = with_.database->nodeId();
  keys::EpochKeyManager::PendingTeamDeks pending;
  for (const std::string& workspaceId : workspaceIds) {
    crdt::ChangesetFilter afterUpload{.modifiedAfter = uploadCursorOf(workspaceId, node)};
    crdt::Changeset unsent = co_await with_.database->getChangeset(std::move(afterUpload));
    std::set<std::string> dekIds = co_await synchronization::SyncEligibilityFilter::pendingEncryptedTeamDekIdsForWorkspace(
        std::move(unsent), *with_.database, with_.log, principal, workspaceId);
    if (!dekIds.empty()) pending[workspaceId] = std::move(dekIds);
  }
  co_return pending;
}

// The workspace scope's upload cursor on this node; none when no upload
// moved it or it cannot be read, so every row counts as not yet uploaded.
std::optional<crdt::Hlc> WorkspaceMetadataService::uploadCursorOf(const std::string& workspaceId,
                                                                  const std::string& nodeId) const {
  if (!with_.httpUploadCursor) return std::nullopt;
  const std::optional<std::string> cursor = with_.httpUploadCursor(nodeId, workspaceId);
  if (!cursor || cursor->empty() || *cursor == "0") return std::nullopt;
  try {
    return schema::decodeHlc(*cursor);
  } catch (const std::exception& error) {
    with_.log->error(std::string("Failed to decode cursor: ") + error.what());
    return std::nullopt;
  }
}

Task<void> WorkspaceMetadataService::clearWorkspaceScopedLocalState() {
  try {
    const std::shared_ptr<ProjectResolutionService> resolution =
        with_.projectResolution ? with_.projectResolution() : nullptr;
    if (resolution) co_await resolution->clearAllCaches();
  } catch (const std::exception&) {
  }
  try {
    if (with_.clearHttpSyncState) co_await with_.clearHttpSyncState(with_.database->nodeId());
  } catch (const std::exception& error) {
    with_.log->warning(std::string("[WORKSPACES] Clearing HTTP sync state failed: ") + error.what());
  }
}

}  // namespace qv
