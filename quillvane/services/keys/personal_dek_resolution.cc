// Finding the data key of an Epoch: the dispatch by visibility, and for
// private Epochs the personal data key in memory, in the stored wraps or on
// the server, unwrapped under the UMK it names. Failures that depend only on
// the current state are remembered per generation; lookups of one key under
// one generation share one run.
#include <algorithm>
#include <set>

#include "quillvane/utils/unhandled_error.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/key_manager_errors.h"
#include "quillvane/services/keys/key_manager_text.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/wrap_ciphertext.h"

namespace qv::keys {

using crypto::DekResolutionResult;
using crypto::DekResolutionStatus;
using crypto::DekWrapRecord;
using crypto::SecretKey;

namespace {

constexpr char kPersonal[] = "personal";
constexpr int kResolutionFailurePriority = 10;

// "missingWrap" rather than "DekResolutionStatus.missingWrap".
std::string statusName(DekResolutionStatus status) {
  const std::string text = crypto::toString(status);
  const auto dot = text.rfind('.');
  return dot == std::string::npos ? text : text.substr(dot + 1);
}

bool remembered(DekResolutionStatus status) {
  return status == DekResolutionStatus::sourceUnavailable || status == DekResolutionStatus::missingWrap ||
         status == DekResolutionStatus::accessKeyLocked || status == DekResolutionStatus::invalidWrap;
}

}  // namespace

// The wrap id a data-key wrap's AAD binds.
std::string resolveDekWrapId(const DekWrapRecord& record) {
  const auto bound = record.metadata.is_object() ? record.metadata.find("wrap_id") : record.metadata.end();
  if (bound != record.metadata.end() && bound->is_string() && !bound->get_ref<const std::string&>().empty()) {
    return bound->get<std::string>();
  }
  return record.wrapId();
}

bool EpochKeyManager::personalSourceAvailable() const {
  return !options_.personalDekSourceAvailable || options_.personalDekSourceAvailable();
}

bool EpochKeyManager::hasPersonalFetchCallback() const {
  return dekWrapCallbacks_.fetchPersonalWrap || dekWrapCallbacks_.fetchPersonalCandidates;
}

PersonalDekResolutionGeneration EpochKeyManager::currentPersonalDekResolutionGeneration() const {
  PersonalDekResolutionGeneration generation;
  generation.sourceAvailable = personalSourceAvailable();
  generation.sourceGeneration = personalDekSourceGeneration_;
  generation.wrapGeneration = personalDekWrapGeneration_;
  generation.keyGeneration = personalKeyGeneration_;
  if (options_.personalDekRecoveryGeneration) generation.recoveryGeneration = options_.personalDekRecoveryGeneration();
  return generation;
}

Task<DekResolutionResult> EpochKeyManager::resolveDekForEpoch(schema::EpochEntity epoch, bool skipEnqueue) {
  if (!nonEmpty(epoch.dekId)) {
    trace("[DEK Resolution] Epoch has no dekId");
    co_return DekResolutionResult::failure(DekResolutionStatus::missingDekId);
  }
  if (epoch.visibility == "private") {
    co_return co_await resolvePersonalDekForEpochOnce(*epoch.dekId, !skipEnqueue);
  }
  if (!nonEmpty(epoch.workspaceId)) {
    trace("[DEK Resolution] Workspace epoch has no workspaceId");
    co_return DekResolutionResult::failure(DekResolutionStatus::missingWrap);
  }
  DekResolutionResult result = co_await resolveWorkspaceDekById(*epoch.workspaceId, *epoch.dekId);
  if (!skipEnqueue && (result.status != DekResolutionStatus::ok || !result.key) && dekPrefetch_) {
    std::shared_ptr<DekPrefetchPort> prefetch = dekPrefetch_;
    co_await prefetch->enqueueWorkspaceDek(*epoch.workspaceId, *epoch.dekId, kResolutionFailurePriority);
  }
  co_return result;
}

Task<std::optional<ResolvedKey>> EpochKeyManager::resolveForEpoch(schema::EpochEntity epoch) {
  const std::optional<std::string> anyKeyId;
  if (epoch.visibility == "private") co_return co_await resolveUmk(anyKeyId);
  if (!nonEmpty(epoch.workspaceId)) co_return std::nullopt;
  co_return co_await resolveTk(*epoch.workspaceId, anyKeyId);
}

Task<DekResolutionResult> EpochKeyManager::resolvePersonalDekForEpochOnce(std::string dekId, bool enqueue) {
  if (const auto cached = personalDeks_.find(dekId); cached != personalDeks_.end()) {
    const SecretKey key = cached->second;
    bool needsHydration = false;
    bool answerCached = false;
    try {
      needsHydration = co_await personalContentKeyMetadataNeedsHydration(dekId);
    } catch (const PersonalDekMetadataConflict& conflict) {
      throw crypto::StateError(conflict.what());
    } catch (const crypto::StateError&) {
      answerCached = true;
    }
    if (answerCached || !needsHydration || !personalSourceAvailable() || !hasPersonalFetchCallback()) {
      personalDekNegativeCache_.erase(dekId);
      co_return DekResolutionResult::ok(key, dekId);
    }
  }
  const PersonalDekResolutionGeneration generation = currentPersonalDekResolutionGeneration();
  if (enqueue) {
    const auto negative = personalDekNegativeCache_.find(dekId);
    if (negative != personalDekNegativeCache_.end() && negative->second.generation == generation) {
      co_return negative->second.result;
    }
  }
  auto start = [this, dekId, generation, enqueue] {
    return resolvePersonalDekForGeneration(dekId, generation, enqueue);
  };
  Task<DekResolutionResult> shared =
      personalDekResolutionsInFlight_.run(PersonalFlightKey{dekId, generation, enqueue}, std::move(start));
  co_return co_await std::move(shared);
}

Task<DekResolutionResult> EpochKeyManager::resolvePersonalDekForGeneration(std::string dekId,
                                                                           PersonalDekResolutionGeneration generation,
                                                                           bool enqueue) {
  std::shared_ptr<DekPrefetchPort> prefetch = enqueue ? dekPrefetch_ : nullptr;
  std::optional<DekResolutionStatus> deferred;
  if (prefetch) {
    deferred = co_await prefetch->deferredPersonalResolutionStatus(dekId);
  } else if (!personalSourceAvailable()) {
    deferred = DekResolutionStatus::sourceUnavailable;
  }
  DekResolutionResult result = co_await resolvePersonalDekById(dekId, deferred);
  if (prefetch && (result.status != DekResolutionStatus::ok || !result.key)) {
    co_await prefetch->recordPersonalResolutionFailure(dekId, result.status, kResolutionFailurePriority);
  }
  if (remembered(result.status)) {
    if (currentPersonalDekResolutionGeneration() == generation) {
      personalDekNegativeCache_[dekId] = PersonalDekNegativeResolution{generation, result};
      trace("[DEK Resolution] Personal DEK availability changed: dek_id=" + dekId +
            " status=" + statusName(result.status));
    }
  } else {
    personalDekNegativeCache_.erase(dekId);
  }
  co_return result;
}

Task<std::optional<SecretKey>> EpochKeyManager::unwrapPersonalCandidate(
    const DekWrapRecord& record, const SecretKey& umk, const std::optional<std::string>& accountUserId) {
  crypto::PersonalDekAadParams aad{.wrapId = resolveDekWrapId(record),
                                   .dekId = record.dekId,
                                   .accessKeyId = record.accessKeyId,
                                   .userId = std::nullopt};
  std::exception_ptr failure;
  try {
    const std::string envelope = crypto::keyManagerDecodeWrapCiphertext(record.ciphertext);
    try {
      co_return dekWrapper_.unwrapPersonalDek(envelope, aad, umk);
    } catch (...) {
      failure = std::current_exception();
    }
    // Older wraps also bound the account's user id.
    const std::optional<std::string> userId = nonEmpty(record.userId) ? record.userId : accountUserId;
    if (nonEmpty(userId)) {
      aad.userId = userId;
      co_return dekWrapper_.unwrapPersonalDek(envelope, aad, umk);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  trace("[DEK Resolution] Failed to unwrap personal DEK candidate " + record.wrapId() + ": " + describeError(failure));
  co_return std::nullopt;
}

Task<DekResolutionResult> EpochKeyManager::resolvePersonalDekById(std::string dekId,
                                                                  std::optional<DekResolutionStatus> deferred) {
  std::optional<SecretKey> cached;
  if (const auto found = personalDeks_.find(dekId); found != personalDeks_.end()) cached = found->second;

  bool needsHydration = false;
  try {
    needsHydration = co_await personalContentKeyMetadataNeedsHydration(dekId);
  } catch (const PersonalDekMetadataConflict& conflict) {
    throw crypto::StateError(conflict.what());
  } catch (const crypto::StateError&) {
    if (!cached) throw;
    needsHydration = false;
  }
  const bool refresh = cached && needsHydration;
  if (cached && (!needsHydration || !personalSourceAvailable() || !hasPersonalFetchCallback())) {
    co_return DekResolutionResult::ok(*cached, dekId);
  }
  const auto fallBack = [&](DekResolutionResult otherwise) {
    return refresh ? DekResolutionResult::ok(*cached, dekId) : std::move(otherwise);
  };

  const std::optional<std::string> noWorkspace;
  const std::vector<DekWrapRecord> stored = co_await getStoredDekWraps(dekId, kPersonal, noWorkspace);
  if (stored.empty() && (deferred || !hasPersonalFetchCallback())) {
    co_return fallBack(DekResolutionResult::failure(deferred.value_or(DekResolutionStatus::sourceUnavailable)));
  }

  std::vector<PersonalCandidate> candidates;
  std::map<std::string, DekWrapRecord> localByWrapId;
  for (const DekWrapRecord& record : stored) {
    if (record.dekId != dekId || record.domain != kPersonal) continue;
    if (localByWrapId.emplace(record.wrapId(), record).second) candidates.push_back({record, false});
  }

  std::optional<DekResolutionStatus> remoteStatus = deferred;
  std::vector<DekWrapRecord> fetched;
  if (!deferred) {
    const DekWrapCallbacks callbacks = dekWrapCallbacks_;
    std::exception_ptr failure;
    try {
      if (callbacks.fetchPersonalCandidates) {
        fetched = co_await (*callbacks.fetchPersonalCandidates)(dekId);
      } else if (callbacks.fetchPersonalWrap && (candidates.empty() || refresh)) {
        std::optional<DekWrapRecord> one = co_await (*callbacks.fetchPersonalWrap)(dekId);
        if (one) fetched.push_back(std::move(*one));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      trace("[DEK Resolution] Failed to fetch personal DEK wrap candidates for " + dekId + ": " +
            describeError(failure));
      remoteStatus =
          personalSourceAvailable() ? DekResolutionStatus::remoteUnavailable : DekResolutionStatus::sourceUnavailable;
    }
  }

  std::optional<std::string> accountUserId;
  if (!fetched.empty()) accountUserId = co_await defaultUserIdResolver();
  const std::string account = trimmedText(accountUserId);
  const DekWrapStoreOptions asUploaded{.uploadedToServer = true};
  const PersonalMutationBinding ordinary;
  std::set<std::string> confirmed;
  std::set<std::string> storedHere;
  for (const DekWrapRecord& record : fetched) {
    if (!personalSourceAvailable()) {
      remoteStatus = DekResolutionStatus::sourceUnavailable;
      break;
    }
    if (record.dekId != dekId || record.domain != kPersonal || nonEmpty(record.workspaceId)) continue;
    const std::string owner = trimmedText(record.userId);
    if (!owner.empty() && owner != account) {
      if (refresh) co_return DekResolutionResult::ok(*cached, dekId);
      throw crypto::StateError("Personal DEK wrap belongs to a different account.");
    }
    const std::string wrapId = record.wrapId();
    const auto same = std::find_if(candidates.begin(), candidates.end(),
                                   [&](const PersonalCandidate& c) { return c.record.wrapId() == wrapId; });
    if (same == candidates.end()) {
      candidates.push_back({record, true});
    } else {
      *same = PersonalCandidate{record, true};
    }
    confirmed.insert(wrapId);
    if (stored.empty()) {
      co_await storeDekWrap(record, asUploaded);
      storedHere.insert(wrapId);
    }
  }

  if (candidates.empty())
    co_return fallBack(DekResolutionResult::failure(remoteStatus.value_or(DekResolutionStatus::missingWrap)));
  if (refresh) {
    std::stable_partition(candidates.begin(), candidates.end(),
                          [](const PersonalCandidate& c) { return c.serverConfirmed; });
  }

  bool locked = false;
  for (const PersonalCandidate& candidate : candidates) {
    const DekWrapRecord& record = candidate.record;
    if (record.accessKeyId.empty()) {
      trace("[DEK Resolution] Missing UMK key id for DEK " + dekId);
      continue;
    }
    const std::optional<std::string> umkKeyId = record.accessKeyId;
    const std::optional<ResolvedKey> umk = co_await resolveUmk(umkKeyId);
    if (!umk) {
      trace("[DEK Resolution] UMK not available for DEK " + dekId);
      locked = true;
      continue;
    }
    if (!accountUserId) accountUserId = co_await defaultUserIdResolver();
    const std::optional<SecretKey> dek = co_await unwrapPersonalCandidate(record, umk->key, accountUserId);
    if (!dek) continue;

    if (candidate.serverConfirmed) {
      if (!personalSourceAvailable()) {
        co_return fallBack(DekResolutionResult::failure(DekResolutionStatus::sourceUnavailable));
      }
      std::exception_ptr failure;
      bool cachedFromLocal = false;
      try {
        const std::string wrapId = record.wrapId();
        if (!storedHere.contains(wrapId)) {
          const auto local = localByWrapId.find(wrapId);
          if (local != localByWrapId.end() && crypto::samePersonalDekWrapForRead(local->second, record)) {
            bool refused = false;
            try {
              co_await assertPersonalDekMutationAllowed(ordinary);
            } catch (...) {
              refused = true;
            }
            if (refused) {
              // The same wrap is known here already: reading it needs only
              // the read-cache check, not the right to change anything.
              if (options_.personalDekReadCacheGuard) co_await options_.personalDekReadCacheGuard();
              cachedFromLocal = true;
            }
          }
          if (!cachedFromLocal) co_await storeDekWrap(record, asUploaded);
        }
        if (!cachedFromLocal) {
          co_await assertPersonalDekMutationAllowed(ordinary);
          co_await hydratePersonalContentKeyMetadata(record);
        }
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        if (!refresh) std::rethrow_exception(failure);
        trace("[DEK Resolution] Could not hydrate cached Personal DEK metadata: " + describeError(failure));
        co_return DekResolutionResult::ok(*cached, dekId);
      }
    } else {
      if (refresh) co_return DekResolutionResult::ok(*cached, dekId);
      if (options_.personalDekReadCacheGuard) co_await options_.personalDekReadCacheGuard();
    }
    addPersonalDek(dekId, *dek);
    co_return DekResolutionResult::ok(*dek, dekId);
  }
  co_return fallBack(
      DekResolutionResult::failure(locked ? DekResolutionStatus::accessKeyLocked : DekResolutionStatus::invalidWrap));
}

std::optional<SecretKey> EpochKeyManager::getPersonalDek(const std::string& dekId) const {
  const auto found = personalDeks_.find(dekId);
  if (found == personalDeks_.end()) return std::nullopt;
  return found->second;
}

void EpochKeyManager::addPersonalDek(const std::string& dekId, const SecretKey& dek) {
  if (dek.size() != 32) {
    throw crypto::ArgumentError("DEK must be exactly 32 bytes, got " + std::to_string(dek.size()));
  }
  personalDeks_[dekId] = dek;
  ++personalKeyGeneration_;
  personalDekNegativeCache_.erase(dekId);
  trace("[DEK Storage] Cached personal DEK: " + dekId);
}

Task<void> EpochKeyManager::addRecoveryPersonalDek(SecretKey dek, std::string dekId, std::string recoveryOperationId) {
  if (!options_.personalRecoverySourceDekGuard) {
    throw crypto::StateError("Personal recovery DEK restoration requires operation binding.");
  }
  co_await options_.personalRecoverySourceDekGuard(recoveryOperationId, dekId);
  addPersonalDek(dekId, dek);
}

void EpochKeyManager::notifyPersonalDekSourceChanged() {
  ++personalDekSourceGeneration_;
  personalDekNegativeCache_.clear();
}

}  // namespace qv::keys
