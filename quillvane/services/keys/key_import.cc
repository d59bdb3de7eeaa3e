// Choosing the UMK or team key to use (with one automatic refresh from the
// backend when it is missing), importing wraps fetched from the backend, the
// latest key ids the backend names and the member identity of a workspace.
#include <algorithm>

#include "base/ids/uuid.h"
#include "quillvane/utils/unhandled_error.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/key_candidate_failures.h"
#include "quillvane/services/keys/key_manager_text.h"
#include "quillvane/services/keys/recovery_wrap_store.h"
#include "quillvane_crypto/records/key_manager_errors.h"

namespace qv::keys {

using crypto::KeyWrapRecord;
using crypto::SecretKey;

namespace {

constexpr char kDefaultAttempt[] = "__default__";

// Wraps of the latest key id first; the order within each side is kept.
std::vector<KeyWrapRecord> latestFirst(std::vector<KeyWrapRecord> wraps, const std::optional<std::string>& latest) {
  if (latest) {
    std::stable_partition(wraps.begin(), wraps.end(), [&](const KeyWrapRecord& wrap) { return wrap.keyId == *latest; });
  }
  return wraps;
}

template <class Map>
std::optional<std::string> firstHeld(const std::vector<std::string>& order, const Map& keys) {
  for (const std::string& id : order) {
    if (keys.contains(id)) return id;
  }
  if (!keys.empty()) return keys.begin()->first;
  return std::nullopt;
}

// Every key of `keys`: those in `order` first, in that order.
template <class Map>
std::vector<std::string> insertionOrdered(const std::vector<std::string>& order, const Map& keys) {
  std::vector<std::string> ordered;
  for (const std::string& id : order) {
    if (keys.contains(id) && std::find(ordered.begin(), ordered.end(), id) == ordered.end()) ordered.push_back(id);
  }
  for (const auto& entry : keys) {
    if (std::find(ordered.begin(), ordered.end(), entry.first) == ordered.end()) ordered.push_back(entry.first);
  }
  return ordered;
}

bool allWantRecoveryInput(const std::vector<KeyUnwrapFailure>& failures) {
  return std::all_of(failures.begin(), failures.end(), [](const KeyUnwrapFailure& failure) {
    if (!failure.error) return false;
    try {
      std::rethrow_exception(failure.error);
    } catch (const crypto::RecoveryInputRequiredException&) {
      return true;
    } catch (...) {
      return false;
    }
  });
}

}  // namespace

void EpochKeyManager::rememberUmk(const std::string& keyId, const SecretKey& key) {
  if (!umkKeysById_.contains(keyId)) umkInsertionOrder_.push_back(keyId);
  umkKeysById_[keyId] = key;
}

void EpochKeyManager::adoptCurrentUmk(const std::string& keyId, const SecretKey& key) {
  rememberUmk(keyId, key);
  ++personalKeyGeneration_;
  personalDekNegativeCache_.clear();
  authoritativeUmkKid_ = keyId;
  latestUmkKid_ = keyId;
}

void EpochKeyManager::rememberTk(const std::string& workspaceId, const std::string& keyId, const SecretKey& key) {
  if (!tkKeysByWorkspace_.contains(workspaceId)) tkWorkspaceOrder_.push_back(workspaceId);
  std::map<std::string, SecretKey>& keys = tkKeysByWorkspace_[workspaceId];
  if (!keys.contains(keyId)) tkInsertionOrder_[workspaceId].push_back(keyId);
  keys[keyId] = key;
}

std::optional<std::string> EpochKeyManager::chooseUmkKeyId(const std::optional<std::string>& kidOverride) const {
  if (nonEmpty(kidOverride)) return kidOverride;
  if (authoritativeUmkKid_) return authoritativeUmkKid_;
  if (latestUmkKid_) return latestUmkKid_;
  return firstHeld(umkInsertionOrder_, umkKeysById_);
}

std::optional<std::string> EpochKeyManager::chooseTkKeyId(const std::string& workspaceId,
                                                          const std::optional<std::string>& keyId) const {
  if (nonEmpty(keyId)) return keyId;
  if (const auto current = currentTkKids_.find(workspaceId); current != currentTkKids_.end()) return current->second;
  if (const auto latest = latestTkKids_.find(workspaceId); latest != latestTkKids_.end()) return latest->second;
  const auto keys = tkKeysByWorkspace_.find(workspaceId);
  if (keys == tkKeysByWorkspace_.end()) return std::nullopt;
  const auto order = tkInsertionOrder_.find(workspaceId);
  return firstHeld(order != tkInsertionOrder_.end() ? order->second : std::vector<std::string>{}, keys->second);
}

Task<std::optional<ResolvedKey>> EpochKeyManager::resolveUmk(std::optional<std::string> kidOverride) {
  // A caller left running (a background pass) may outlive the session that
  // owned this manager: the manager stays until the resolution ends.
  const std::shared_ptr<EpochKeyManager> alive = weak_from_this().lock();
  co_await warmup();
  std::optional<std::string> chosen = chooseUmkKeyId(kidOverride);
  const bool held = chosen && umkKeysById_.contains(*chosen);
  if (!held && umkRefreshCallback_) {
    const std::string attempt = chosen.value_or(kDefaultAttempt);
    if (umkRefreshAttempted_.insert(attempt).second) {
      // A copy: the session may replace the callback while it runs.
      UmkRefreshCallback refresh = umkRefreshCallback_;
      std::exception_ptr failure;
      try {
        co_await refresh(std::nullopt, std::nullopt);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        log_->warning("[UMK Resolution] Automatic refresh failed for keyId=" + chosen.value_or("(default)") + ": " +
                      describeError(failure));
      } else {
        chosen = chooseUmkKeyId(kidOverride);
      }
    }
  }
  if (!chosen) co_return std::nullopt;
  const auto found = umkKeysById_.find(*chosen);
  if (found == umkKeysById_.end()) co_return std::nullopt;
  authoritativeUmkKid_ = *chosen;
  co_return ResolvedKey{found->second, *chosen};
}

Task<bool> EpochKeyManager::hasUnlockedUmk() {
  const std::optional<std::string> anyKeyId;
  const std::optional<ResolvedKey> umk = co_await resolveUmk(anyKeyId);
  co_return umk.has_value();
}

Task<std::optional<ResolvedKey>> EpochKeyManager::resolveTk(std::string workspaceId, std::optional<std::string> keyId) {
  co_await warmup();
  std::optional<std::string> chosen = chooseTkKeyId(workspaceId, keyId);
  if (!chosen && tkRefreshCallback_ && tkRefreshAttempted_.insert(workspaceId).second) {
    trace("[TK Resolution] TK not in cache for workspace " + workspaceId + ", attempting automatic fetch");
    const std::exception_ptr failure = co_await runTkRefresh(workspaceId);
    if (failure) {
      trace("[TK Resolution] Failed to auto-fetch TK for workspace " + workspaceId + ": " + describeError(failure));
    } else {
      chosen = chooseTkKeyId(workspaceId, std::nullopt);
      trace(chosen ? "[TK Resolution] Successfully fetched TK for workspace " + workspaceId + " with keyId: " + *chosen
                   : "[TK Resolution] TK fetch completed but no TK found for workspace " + workspaceId);
    }
  }
  if (!chosen) {
    trace("[TK Resolution] Failed: kid is null");
    co_return std::nullopt;
  }
  const auto keys = tkKeysByWorkspace_.find(workspaceId);
  if (keys != tkKeysByWorkspace_.end()) {
    if (const auto key = keys->second.find(*chosen); key != keys->second.end()) {
      currentTkKids_[workspaceId] = *chosen;
      co_return ResolvedKey{key->second, *chosen};
    }
  }
  trace("[TK Resolution] Key lookup result for kid=" + *chosen + ": NOT FOUND");
  trace("[TK Resolution] Failed: key is null and mustExist=true");
  co_return std::nullopt;
}

Task<std::exception_ptr> EpochKeyManager::runTkRefresh(std::string workspaceId) {
  // A copy: the session may replace the callback while it runs.
  TkRefreshCallback refresh = tkRefreshCallback_;
  std::exception_ptr failure;
  try {
    co_await refresh(workspaceId, std::nullopt, std::nullopt);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure;
}

Task<void> EpochKeyManager::recordUnlockVerified(KeyWrapRecord wrap, std::string target) {
  crypto::AccessMethodTargetStatuses statuses = wrap.targetStatuses;
  statuses[target] = crypto::AccessMethodTargetStatus{crypto::AccessMethodTargetState::unlockPortabilityVerified,
                                                      crypto::RecordTime::utcAt(clock_.now()), std::nullopt};
  const KeyWrapRecord verified = wrap.copyWith(std::move(statuses));
  SerialGate::Guard guard = co_await documents_.lock(kRecoveryWrapsKey);
  nlohmann::ordered_json store = co_await readRecoveryWrapStore(documents_, clock_);
  putRecoveryWrap(store["umk"], verified);
  co_await writeRecoveryWrapStore(documents_, store);
}

Task<void> EpochKeyManager::importUmkWraps(std::vector<KeyWrapRecord> wraps,
                                           std::optional<crypto::SecretText> recoveryPassword,
                                           std::optional<SecretKey> recoverySecret, UmkImportOptions options) {
  if (wraps.empty()) co_return;
  const SecretKey deviceKek = co_await loadOrCreateDeviceKek();
  const KeyIdentityContext identity = co_await resolveIdentity();
  const std::optional<std::string> latest = latestUmkKid_;

  std::vector<KeyUnwrapFailure> failures;
  int imported = 0;
  for (const KeyWrapRecord& wrap : latestFirst(std::move(wraps), latest)) {
    if (wrap.scope != "umk") continue;
    UnwrapInput input{.failureCollector = [&failures](const KeyUnwrapFailure& failure) { failures.push_back(failure); },
                      .recoveryPassword = recoveryPassword,
                      .recoverySecret = recoverySecret};
    const std::optional<SecretKey> key = co_await tryUnwrap(wrap, deviceKek, identity, std::move(input));
    if (!key) continue;
    // The authority check comes first: a refused import writes nothing.
    PersonalMutationBinding binding{
        .expectedUmkKeyId = wrap.keyId, .setupRequestId = options.setupRequestId, .setupDekId = options.setupDekId};
    co_await assertPersonalAuthorityMutationAllowed(binding);
    if (options.publicationTarget && isUuid(wrap.wrapId) && isRecoveryWrapType(wrap.wrapType)) {
      co_await recordUnlockVerified(wrap, *options.publicationTarget);
    }
    // Stored before current: a key only in memory would seal data keys that
    // no later session can open, had the process ended in between.
    if (wrap.wrapType != "device") {
      PersonalMutationBinding setup{.setupRequestId = options.setupRequestId, .setupDekId = options.setupDekId};
      co_await persistDeviceWrap(*key, wrap.keyId, "umk", std::nullopt, std::move(setup), false);
    }
    rememberUmk(wrap.keyId, *key);
    ++personalKeyGeneration_;
    personalDekNegativeCache_.clear();
    if (!authoritativeUmkKid_ || wrap.keyId == latest) authoritativeUmkKid_ = wrap.keyId;
    ++imported;
  }
  if (failures.empty()) co_return;
  if (imported == 0 && allWantRecoveryInput(failures)) {
    trace("[UMK Resolution] Recovery input required; automatic resolution unavailable (wraps=" +
          std::to_string(failures.size()) + ", types=" + distinctWrapTypes(failures) + ")");
  } else {
    log_->warning("[UMK Resolution] Unable to import UMK wrap candidate(s): " +
                  summarizeUmkCandidateFailures(failures));
  }
}

Task<void> EpochKeyManager::importTkWraps(std::string workspaceId, std::vector<KeyWrapRecord> wraps,
                                          std::optional<crypto::SecretText> recoveryPassword,
                                          std::optional<SecretKey> recoverySecret) {
  if (wraps.empty()) co_return;
  for (const KeyWrapRecord& wrap : wraps) {
    if (nonEmpty(wrap.workspaceId) && nonEmpty(wrap.memberUserId)) {
      workspaceMemberUserIds_.try_emplace(*wrap.workspaceId, *wrap.memberUserId);
    }
  }
  const SecretKey deviceKek = co_await loadOrCreateDeviceKek();
  const KeyIdentityContext identity = co_await resolveIdentity();
  const auto latestEntry = latestTkKids_.find(workspaceId);
  const std::optional<std::string> latest =
      latestEntry == latestTkKids_.end() ? std::nullopt : std::optional<std::string>(latestEntry->second);

  std::vector<KeyUnwrapFailure> failures;
  int imported = 0;
  for (const KeyWrapRecord& wrap : latestFirst(std::move(wraps), latest)) {
    if (wrap.scope != "tk") continue;
    // A key filed under a workspace its wrap does not name would protect
    // that workspace's data with another team's key.
    if (nonEmpty(wrap.workspaceId) && *wrap.workspaceId != workspaceId) {
      trace("[TK Import] Skipped TK wrap " + wrap.wrapId + " of workspace " + *wrap.workspaceId +
            " while importing workspace " + workspaceId);
      continue;
    }
    UnwrapInput input{.failureCollector = [&failures](const KeyUnwrapFailure& failure) { failures.push_back(failure); },
                      .recoveryPassword = recoveryPassword,
                      .recoverySecret = recoverySecret};
    const std::optional<SecretKey> key = co_await tryUnwrap(wrap, deviceKek, identity, std::move(input));
    if (!key) continue;
    if (wrap.wrapType != "device") {
      PersonalMutationBinding unbound;
      co_await persistDeviceWrap(*key, wrap.keyId, "tk", workspaceId, std::move(unbound), false);
    }
    rememberTk(workspaceId, wrap.keyId, *key);
    if (!currentTkKids_.contains(workspaceId) || wrap.keyId == latest) currentTkKids_[workspaceId] = wrap.keyId;
    ++imported;
  }
  if (failures.empty()) co_return;
  const std::string summary = summarizeTkCandidateFailures(workspaceId, failures);
  if (imported == 0) {
    log_->warning("[TK Import] Failed to unwrap TK wrap candidate(s): " + summary);
  } else {
    trace("[TK Import] Ignored stale TK wrap candidate(s) after successful import: " + summary);
  }
}

Task<void> EpochKeyManager::updateLatestKids(std::optional<std::string> umkKid,
                                             std::optional<std::map<std::string, std::string>> tkKids) {
  if (umkKid) {
    PersonalMutationBinding ordinary;
    co_await assertPersonalAuthorityMutationAllowed(std::move(ordinary));
  }
  if (umkKid) latestUmkKid_ = *umkKid;
  if (tkKids) {
    for (const auto& [workspaceId, keyId] : *tkKids) latestTkKids_[workspaceId] = keyId;
  }
  co_await persistLatestKids();
}

void EpochKeyManager::setWorkspaceMemberIdentity(const std::string& workspaceId, const std::string& memberUserId) {
  if (workspaceId.empty() || memberUserId.empty()) return;
  workspaceMemberUserIds_[workspaceId] = memberUserId;
}

bool EpochKeyManager::hasTeamKey(const std::string& workspaceId) const {
  if (revokedTkWorkspaces_.contains(workspaceId)) return false;
  const auto keys = tkKeysByWorkspace_.find(workspaceId);
  return keys != tkKeysByWorkspace_.end() && !keys->second.empty();
}

std::vector<std::string> EpochKeyManager::availableTeamWorkspaces() const {
  std::vector<std::string> workspaces;
  for (const std::string& workspaceId : insertionOrdered(tkWorkspaceOrder_, tkKeysByWorkspace_)) {
    if (!revokedTkWorkspaces_.contains(workspaceId)) workspaces.push_back(workspaceId);
  }
  return workspaces;
}

}  // namespace qv::keys
