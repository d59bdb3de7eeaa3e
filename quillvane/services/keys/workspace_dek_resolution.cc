// Workspace data keys under team keys: memory, the stored wraps, then the
// server through the workspace wrap callbacks; a team key by its key id, with
// one automatic refresh per workspace; and the workspace's current team key,
// made when the workspace has none.
#include "base/ids/uuid.h"
#include "quillvane/utils/unhandled_error.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/key_manager_text.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/wrap_ciphertext.h"

namespace qv::keys {

using crypto::DekResolutionResult;
using crypto::DekResolutionStatus;
using crypto::DekWrapRecord;
using crypto::SecretKey;

namespace {

constexpr char kWorkspace[] = "workspace";

bool candidateOf(const DekWrapRecord& record, const std::string& workspaceId, const std::string& dekId) {
  return record.dekId == dekId && record.domain == kWorkspace &&
         (!nonEmpty(record.workspaceId) || *record.workspaceId == workspaceId);
}

}  // namespace

Task<DekResolutionResult> EpochKeyManager::resolveWorkspaceDekById(std::string workspaceId, std::string dekId) {
  if (const auto cached = workspaceDeks_.find(dekId); cached != workspaceDeks_.end()) {
    co_return DekResolutionResult::ok(cached->second, dekId);
  }
  const DekWrapCallbacks callbacks = dekWrapCallbacks_;
  const std::vector<DekWrapRecord> stored = co_await getStoredDekWraps(dekId, kWorkspace, workspaceId);
  if (stored.empty() && !callbacks.fetchWorkspaceWrap && !callbacks.fetchWorkspaceCandidates) {
    trace("[DEK Resolution] No workspace DEK wrap source configured");
    co_return DekResolutionResult::failure(DekResolutionStatus::missingWrap);
  }
  std::vector<DekWrapRecord> candidates;
  std::set<std::string> wrapIds;
  for (const DekWrapRecord& record : stored) {
    if (candidateOf(record, workspaceId, dekId) && wrapIds.insert(record.wrapId()).second) candidates.push_back(record);
  }

  std::vector<DekWrapRecord> fetched;
  std::exception_ptr failure;
  try {
    if (callbacks.fetchWorkspaceCandidates) {
      fetched = co_await (*callbacks.fetchWorkspaceCandidates)(workspaceId, dekId);
    } else if (callbacks.fetchWorkspaceWrap && candidates.empty()) {
      std::optional<DekWrapRecord> one = co_await (*callbacks.fetchWorkspaceWrap)(workspaceId, dekId);
      if (one) fetched.push_back(std::move(*one));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    trace("[DEK Resolution] Failed to fetch workspace DEK wrap candidates for workspace " + workspaceId + " DEK " +
          dekId + ": " + describeError(failure));
  }
  const DekWrapStoreOptions asUploaded{.uploadedToServer = true};
  for (const DekWrapRecord& record : fetched) {
    if (candidateOf(record, workspaceId, dekId) && wrapIds.insert(record.wrapId()).second) {
      candidates.push_back(record);
    }
    co_await storeDekWrap(record, asUploaded);
  }
  if (candidates.empty()) co_return DekResolutionResult::failure(DekResolutionStatus::missingWrap);

  bool locked = false;
  for (const DekWrapRecord& record : candidates) {
    if (record.accessKeyId.empty()) {
      trace("[DEK Resolution] Missing TK key id for DEK " + dekId);
      continue;
    }
    const std::optional<SecretKey> tk = co_await resolveTkById(workspaceId, record.accessKeyId);
    if (!tk) {
      trace("[DEK Resolution] TK not available for workspace " + workspaceId + " DEK " + dekId);
      locked = true;
      continue;
    }
    const crypto::WorkspaceDekAadParams aad{.wrapId = resolveDekWrapId(record),
                                            .dekId = dekId,
                                            .workspaceId = record.workspaceId.value_or(workspaceId),
                                            .accessKeyId = record.accessKeyId};
    try {
      const SecretKey dek =
          dekWrapper_.unwrapWorkspaceDek(crypto::keyManagerDecodeWrapCiphertext(record.ciphertext), aad, *tk);
      addWorkspaceDek(dekId, dek);
      co_return DekResolutionResult::ok(dek, dekId);
    } catch (const std::exception& error) {
      trace("[DEK Resolution] Failed to unwrap workspace DEK candidate " + record.wrapId() + ": " + error.what());
    }
  }
  co_return DekResolutionResult::failure(locked ? DekResolutionStatus::accessKeyLocked
                                                : DekResolutionStatus::invalidWrap);
}

Task<std::optional<SecretKey>> EpochKeyManager::resolveTkById(std::string workspaceId, std::string keyId) {
  co_await warmup();
  const auto lookUp = [&]() -> std::optional<SecretKey> {
    const auto keys = tkKeysByWorkspace_.find(workspaceId);
    if (keys == tkKeysByWorkspace_.end()) return std::nullopt;
    const auto key = keys->second.find(keyId);
    if (key == keys->second.end()) return std::nullopt;
    return key->second;
  };
  std::optional<SecretKey> tk = lookUp();
  if (!tk && tkRefreshCallback_ && tkRefreshAttempted_.insert(workspaceId).second) {
    trace("[TK Resolution] TK " + keyId + " not in cache for workspace " + workspaceId + ", attempting fetch");
    const std::exception_ptr failure = co_await runTkRefresh(workspaceId);
    if (failure) trace("[TK Resolution] TK fetch failed: " + describeError(failure));
    tk = lookUp();
  }
  if (tk) currentTkKids_[workspaceId] = keyId;
  co_return tk;
}

std::optional<SecretKey> EpochKeyManager::getWorkspaceDek(const std::string& dekId) const {
  const auto found = workspaceDeks_.find(dekId);
  if (found != workspaceDeks_.end()) return found->second;
  trace("[DEK Retrieval] Workspace DEK not in cache: " + dekId);
  return std::nullopt;
}

void EpochKeyManager::addWorkspaceDek(const std::string& dekId, const SecretKey& dek) {
  if (dek.size() != 32) {
    throw crypto::ArgumentError("DEK must be exactly 32 bytes, got " + std::to_string(dek.size()));
  }
  workspaceDeks_[dekId] = dek;
  trace("[DEK Storage] Cached workspace DEK: " + dekId);
}

std::optional<ResolvedKey> EpochKeyManager::heldCurrentTk(const std::string& workspaceId) const {
  const auto keys = tkKeysByWorkspace_.find(workspaceId);
  if (keys == tkKeysByWorkspace_.end() || keys->second.empty()) return std::nullopt;
  std::optional<std::string> keyId;
  if (const auto latest = latestTkKids_.find(workspaceId); latest != latestTkKids_.end()) {
    keyId = latest->second;
  } else {
    const auto order = tkInsertionOrder_.find(workspaceId);
    keyId = order != tkInsertionOrder_.end() && !order->second.empty() && keys->second.contains(order->second.front())
                ? order->second.front()
                : keys->second.begin()->first;
  }
  const auto key = keys->second.find(*keyId);
  if (key == keys->second.end()) return std::nullopt;
  return ResolvedKey{key->second, *keyId};
}

Task<ResolvedKey> EpochKeyManager::ensureTk(std::string workspaceId) {
  trace("[TK Generation] Ensuring TK exists for workspace: " + workspaceId);
  // A TK stored by an earlier session must be loaded before deciding that
  // the workspace has none.
  co_await warmup();
  if (const std::optional<ResolvedKey> held = heldCurrentTk(workspaceId)) {
    trace("[TK Generation] TK already exists for workspace " + workspaceId + " with keyId: " + held->keyId);
    co_await ensureWorkspaceDekForExistingTk(held->key, held->keyId, workspaceId);
    co_return *held;
  }
  if (tkRefreshCallback_ && tkRefreshAttempted_.insert(workspaceId).second) {
    trace("[TK Generation] No TK cached for " + workspaceId + ", attempting refresh before generating");
    const std::exception_ptr failure = co_await runTkRefresh(workspaceId);
    if (failure) {
      trace("[TK Generation] Refresh before generation failed for " + workspaceId + ": " + describeError(failure));
    } else if (const std::optional<ResolvedKey> refreshed = heldCurrentTk(workspaceId)) {
      trace("[TK Generation] Refreshed TK for workspace " + workspaceId + " with keyId: " + refreshed->keyId);
      co_await ensureWorkspaceDekForExistingTk(refreshed->key, refreshed->keyId, workspaceId);
      co_return *refreshed;
    }
  }
  // Concurrent callers share one creation per workspace.
  std::function<Task<ResolvedKey>()> create = [this, workspaceId]() { return createTk(workspaceId); };
  ResolvedKey created = co_await tkCreation_.run(workspaceId, std::move(create));
  co_return created;
}

Task<ResolvedKey> EpochKeyManager::createTk(std::string workspaceId) {
  if (std::optional<ResolvedKey> held = heldCurrentTk(workspaceId)) co_return *held;
  trace("[TK Generation] Generating new TK for workspace " + workspaceId + " (32 random bytes)");
  const SecretKey tk = random_.nextKey(32);
  const std::string keyId = generateUuidV4();
  // Durable before current, as for the UMK.
  trace("[TK Generation] Creating device wrap for TK with keyId: " + keyId);
  PersonalMutationBinding unbound;
  co_await persistDeviceWrap(tk, keyId, "tk", workspaceId, std::move(unbound), false);
  rememberTk(workspaceId, keyId, tk);
  latestTkKids_[workspaceId] = keyId;
  co_await persistLatestKids();
  co_await generateWorkspaceDek(tk, keyId, workspaceId);
  trace("[TK Generation] TK generation complete for workspace: " + workspaceId);
  co_return ResolvedKey{tk, keyId};
}

}  // namespace qv::keys
