// The HTTP sync scopes of an account: an ordered list of distinct, non-empty
// ids whose element 0 is the personal scope and the rest the active
// workspaces in the account's order. A list is only ever built with its
// personal scope first: an account whose personal id cannot be told gives
// no list at all, so no pass ever sends private rows under a workspace's
// scope.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"

namespace qv {
class AppLogger;
class QuillvaneApiService;
}  // namespace qv

namespace qv::synchronization {

// The scopes the account payload ("/me/") authorizes; `principal` is the
// access token's, used when the payload names no personal id of its own.
// Empty when no personal scope can be told.
std::vector<std::string> resolveAuthorizedSyncWorkspaceScopesFromUserPayload(
    const nlohmann::json& payload, const std::optional<std::string>& principal);

// "[HTTP SYNC] Resolved sync scopes: personal_scope_id=<id|none>, workspace_ids=[a,b]".
std::string formatResolvedSyncScopesForLog(const std::vector<std::string>& scopes);

// The token's principal for scope resolution: "sub", else "user_id"; none
// (with a warning) when both are set and differ.
std::optional<std::string> syncScopeTokenPrincipal(const nlohmann::json& claims, AppLogger& log);

// Token, account payload, list; never fails: any failure gives the empty
// list. An empty list is warned about, every list logged.
Task<std::vector<std::string>> resolveSyncScopeIds(QuillvaneApiService& api, AppLogger& log);

// "quillvane_syncPath_sync_error_<node id>".
std::string synchronizationErrorPrefsKey(const std::string& nodeId);

}  // namespace qv::synchronization
