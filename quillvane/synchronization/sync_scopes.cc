#include "quillvane/synchronization/sync_scopes.h"

#include <algorithm>
#include <initializer_list>

#include "quillvane/services/api/jwt_utils.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/utils/app_logger.h"

namespace qv::synchronization {
namespace {

// A member's text form: strings as they are, numbers as written.
std::string textOf(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return value.dump();
}

// The first member among `names` whose value is not null. A member present
// with an empty text ends the search with nothing.
std::optional<std::string> firstPresent(const nlohmann::json& object, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) continue;
    std::string text = textOf(*found);
    if (text.empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

// Whether `name` is present with a value that is not null.
bool anyPresent(const nlohmann::json& object, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const auto found = object.find(name);
    if (found != object.end() && !found->is_null()) return true;
  }
  return false;
}

void addDistinct(std::vector<std::string>& scopes, const std::optional<std::string>& id) {
  if (!id || id->empty()) return;
  if (std::find(scopes.begin(), scopes.end(), *id) == scopes.end()) scopes.push_back(*id);
}

std::optional<std::string> personalScopeOf(const nlohmann::json& payload, const std::optional<std::string>& principal) {
  static constexpr std::initializer_list<const char*> kPersonal = {
      "workspace_id", "workspaceId", "personal_workspace_id", "personalWorkspaceId", "canonical_id", "canonicalId"};
  if (anyPresent(payload, kPersonal)) return firstPresent(payload, kPersonal);
  if (principal && !principal->empty()) return principal;
  return firstPresent(payload, {"id", "user_id", "userId"});
}

bool isActiveWorkspace(const nlohmann::json& workspace) {
  const auto status = workspace.find("status");
  if (status == workspace.end() || status->is_null()) return true;
  std::string text = textOf(*status);
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.empty() || text == "active";
}

std::optional<std::string> nonEmptyTextClaim(const nlohmann::json& claims, const char* name) {
  const auto found = claims.find(name);
  if (found == claims.end() || !found->is_string()) return std::nullopt;
  std::string text = found->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::vector<std::string> resolveAuthorizedSyncWorkspaceScopesFromUserPayload(
    const nlohmann::json& payload, const std::optional<std::string>& principal) {
  if (!payload.is_object()) return {};
  const std::optional<std::string> personal = personalScopeOf(payload, principal);
  // Without its personal scope a list would make the first workspace the
  // personal one, and private rows would leave under a team's scope.
  if (!personal) return {};
  std::vector<std::string> scopes;
  addDistinct(scopes, personal);
  const auto workspaces = payload.find("workspaces");
  if (workspaces == payload.end() || !workspaces->is_array()) return scopes;
  for (const nlohmann::json& workspace : *workspaces) {
    if (!workspace.is_object() || !isActiveWorkspace(workspace)) continue;
    addDistinct(scopes, firstPresent(workspace, {"workspace_id", "workspaceId", "id"}));
  }
  return scopes;
}

std::string formatResolvedSyncScopesForLog(const std::vector<std::string>& scopes) {
  std::string line = "[HTTP SYNC] Resolved sync scopes: personal_scope_id=";
  line += scopes.empty() ? "none" : scopes.front();
  line += ", workspace_ids=[";
  for (std::size_t i = 1; i < scopes.size(); ++i) {
    if (i > 1) line += ",";
    line += scopes[i];
  }
  return line + "]";
}

std::optional<std::string> syncScopeTokenPrincipal(const nlohmann::json& claims, AppLogger& log) {
  if (!claims.is_object()) return std::nullopt;
  const std::optional<std::string> sub = nonEmptyTextClaim(claims, "sub");
  const std::optional<std::string> userId = nonEmptyTextClaim(claims, "user_id");
  if (sub && userId && *sub != *userId) {
    log.warning(
        "[HTTP SYNC] principal claim mismatch in token (sub != user_id); ignoring token principal fallback for sync "
        "scope resolution");
    return std::nullopt;
  }
  return sub ? sub : userId;
}

Task<std::vector<std::string>> resolveSyncScopeIds(QuillvaneApiService& api, AppLogger& log) {
  std::vector<std::string> scopes;
  try {
    const std::optional<std::string> token = co_await api.getValidAccessToken();
    std::optional<std::string> principal;
    if (token && !token->empty()) principal = syncScopeTokenPrincipal(JwtUtils::decodeToken(*token, &log), log);
    const nlohmann::json payload = co_await api.getCurrentUser();
    scopes = resolveAuthorizedSyncWorkspaceScopesFromUserPayload(payload, principal);
  } catch (const std::exception& error) {
    log.debug(std::string("[HTTP SYNC] Failed to resolve sync scopes: ") + error.what());
    scopes.clear();
  } catch (...) {
    log.debug("[HTTP SYNC] Failed to resolve sync scopes: unknown error");
    scopes.clear();
  }
  if (scopes.empty()) log.warning("[HTTP SYNC] No authorized sync scopes resolved; skipping HTTP sync pass");
  log.debug(formatResolvedSyncScopesForLog(scopes));
  co_return scopes;
}

std::string synchronizationErrorPrefsKey(const std::string& nodeId) {
  return std::string("quillvane_syncPath") + "_sync_error_" + nodeId;
}

}  // namespace qv::synchronization
