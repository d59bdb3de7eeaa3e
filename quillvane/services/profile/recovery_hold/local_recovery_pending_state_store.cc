#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"

#include <algorithm>
#include <set>
#include <utility>

#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/access/personal_canonical_json.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/json_support.h"

namespace qv::recovery_hold {

namespace {

using crypto::FormatError;
using crypto::StateError;
using Phase = LocalRecoveryPendingPhase;
using Reason = LocalRecoveryBlockerReason;

Json decodeDocument(const std::string& text) {
  return access::decodeObject(text, "Recovery state must be an object.");
}

bool rawProfileIs(const Json& document, const std::string& profileId) {
  const auto found = document.find("profile_id");
  return found != document.end() && *found == profileId;
}

// Through the stored form, so what is written satisfies every reader rule.
LocalRecoveryPendingState storedFormOf(const LocalRecoveryPendingState& state) {
  return LocalRecoveryPendingState::fromJson(state.toJson());
}
LocalRecoveryPendingKeyBundle storedFormOf(const LocalRecoveryPendingKeyBundle& bundle) {
  return LocalRecoveryPendingKeyBundle::fromJson(bundle.toJson());
}

std::set<std::string> asSet(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

bool hasVerifiedSnapshot(const LocalRecoveryPendingState& state) {
  return state.sourcePreRekey && state.sourcePreRekey->verifiedReadable &&
         state.sourcePreRekey->sourceHistoryCheckpoint == state.sourceHistoryCheckpoint;
}

std::string snapshotText(const LocalRecoveryPendingState& state) {
  return state.sourcePreRekey ? state.sourcePreRekey->toJson().dump() : std::string();
}

void validateCandidateTransition(const LocalRecoveryPendingState& stored, const LocalRecoveryPendingState& next) {
  const bool same = stored.profileId == next.profileId && stored.operationId == next.operationId &&
                    stored.sourceUmkKeyId == next.sourceUmkKeyId &&
                    stored.sourcePersonalDekIds == next.sourcePersonalDekIds &&
                    stored.sourceRecordDekIds == next.sourceRecordDekIds &&
                    stored.candidateUmkKeyId == next.candidateUmkKeyId &&
                    stored.sourcePreRekey.has_value() == next.sourcePreRekey.has_value() &&
                    snapshotText(stored) == snapshotText(next) && stored.backupReference == next.backupReference &&
                    stored.sourceHistoryCheckpoint == next.sourceHistoryCheckpoint &&
                    stored.historyCheckpointContract == next.historyCheckpointContract &&
                    stored.priorSyncConfiguration == next.priorSyncConfiguration &&
                    stored.createdAtUtc == next.createdAtUtc;
  if (!same) throw FormatError("Recovery candidate changed immutable staging state.");
}

bool sameKeys(const std::vector<std::pair<std::string, crypto::SecretKey>>& a,
              const std::vector<std::pair<std::string, crypto::SecretKey>>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [id, key] : a) {
    bool found = false;
    for (const auto& [otherId, otherKey] : b) {
      if (otherId == id) found = otherKey == key;
    }
    if (!found) return false;
  }
  return true;
}

std::string textOf(const std::optional<Json>& value) { return value ? value->dump() : std::string(); }

void validateCandidateBundleTransition(const LocalRecoveryPendingKeyBundle& stored,
                                       const LocalRecoveryPendingKeyBundle& next) {
  const bool sameSecret = stored.backupUnlockSecret.has_value() == next.backupUnlockSecret.has_value() &&
                          (!stored.backupUnlockSecret || *stored.backupUnlockSecret == *next.backupUnlockSecret);
  const bool same = stored.profileId == next.profileId && stored.operationId == next.operationId &&
                    stored.sourceUmkKeyId == next.sourceUmkKeyId && stored.sourceUmk == next.sourceUmk &&
                    sameKeys(stored.sourceRecordDeks, next.sourceRecordDeks) &&
                    stored.candidateUmkKeyId == next.candidateUmkKeyId && stored.candidateUmk == next.candidateUmk &&
                    sameSecret && textOf(stored.candidateUmkKeypair) == textOf(next.candidateUmkKeypair) &&
                    stored.candidatePersonalDekWraps.dump() == next.candidatePersonalDekWraps.dump();
  if (!same) throw FormatError("Recovery candidate changed immutable staged key material.");
}

LocalRecoveryHistoryReconstructionStatus historyStatus(const LocalRecoveryPendingState& state,
                                                       const std::string& current) {
  using Status = LocalRecoveryHistoryReconstructionStatus;
  switch (state.phase) {
    case Phase::stagingCandidate:
      return current == state.sourceHistoryCheckpoint ? Status::sourceHistory : Status::blockedUnexpectedHistory;
    case Phase::candidatePrepared:
      if (current == state.sourceHistoryCheckpoint) return Status::candidatePreparedSourceHistory;
      if (state.candidateHistoryCheckpoint && current == *state.candidateHistoryCheckpoint) {
        return Status::candidateCommitInterrupted;
      }
      return Status::blockedUnexpectedHistory;
    case Phase::localHistoryCommitted:
      return state.candidateHistoryCheckpoint && current == *state.candidateHistoryCheckpoint
                 ? Status::candidateHistoryCommitted
                 : Status::blockedUnexpectedHistory;
  }
  return Status::blockedUnexpectedHistory;
}

}  // namespace

LocalRecoveryPendingStateStore::LocalRecoveryPendingStateStore(std::string profileId,
                                                               std::shared_ptr<SecureStorage> storage)
    : profile_id_(std::move(profileId)), storage_(std::move(storage)) {
  if (hold_fields::isBlank(profile_id_)) throw crypto::ArgumentError("profileId", "must not be empty", profile_id_);
}

void LocalRecoveryPendingStateStore::setInspectionObserver(
    std::function<void(const LocalRecoveryPendingInspection&)> observer) {
  observer_ = std::move(observer);
}

Task<LocalRecoveryPendingInspection> LocalRecoveryPendingStateStore::inspect() {
  std::optional<std::string> stateText = co_await storage_->read(kLocalRecoveryPendingStateKey);
  std::optional<std::string> bundleText = co_await storage_->read(kLocalRecoveryPendingKeyBundleKey);
  LocalRecoveryPendingInspection inspection = judge(stateText, bundleText);
  if (observer_) observer_(inspection);
  co_return inspection;
}

LocalRecoveryPendingInspection LocalRecoveryPendingStateStore::judge(
    const std::optional<std::string>& stateText, const std::optional<std::string>& bundleText) const {
  if (!stateText && !bundleText) return {Reason::none, std::nullopt};
  if (!stateText || !bundleText) return {Reason::incomplete, std::nullopt};
  try {
    const Json stateDocument = decodeDocument(*stateText);
    const Json bundleDocument = decodeDocument(*bundleText);
    if (!hold_fields::versionIn(stateDocument, 1, 4) || !hold_fields::versionIn(bundleDocument, 1, 3)) {
      return {Reason::unsupportedVersion, std::nullopt};
    }
    if (!rawProfileIs(stateDocument, profile_id_) || !rawProfileIs(bundleDocument, profile_id_)) {
      return {Reason::foreignProfile, std::nullopt};
    }
    LocalRecoveryPendingState state = LocalRecoveryPendingState::fromJson(stateDocument);
    const LocalRecoveryPendingKeyBundle bundle = LocalRecoveryPendingKeyBundle::fromJson(bundleDocument);
    validateBinding(state, bundle);
    const bool usable = hasVerifiedSnapshot(state) && bundle.backupUnlockSecret.has_value();
    return {usable ? Reason::pending : Reason::legacyCapabilityMissing, std::move(state)};
  } catch (...) {
    // Whatever the content, a bad hold is reported, never thrown.
    return {Reason::malformed, std::nullopt};
  }
}

Task<void> LocalRecoveryPendingStateStore::assertNoPendingRecovery() {
  const LocalRecoveryPendingInspection inspection = co_await inspect();
  if (inspection.reason != Reason::none) throw LocalRecoveryPendingException(inspection.safeMessage());
}

void LocalRecoveryPendingStateStore::validateBinding(const LocalRecoveryPendingState& state,
                                                     const LocalRecoveryPendingKeyBundle& bundle) const {
  const bool bound = state.profileId == profile_id_ && bundle.profileId == profile_id_ &&
                     state.operationId == bundle.operationId && state.sourceUmkKeyId == bundle.sourceUmkKeyId &&
                     state.candidateUmkKeyId == bundle.candidateUmkKeyId &&
                     state.candidatePersonalDekId == bundle.candidatePersonalDekId &&
                     asSet(state.sourceRecordDekIds) == asSet(bundle.sourceRecordDekIds());
  if (!bound) throw FormatError("Recovery state binding mismatch.");
}

Task<LocalRecoveryPendingState> LocalRecoveryPendingStateStore::requirePendingState(std::string operationId) {
  LocalRecoveryPendingInspection inspection = co_await inspect();
  if (inspection.reason == Reason::pending && inspection.state && inspection.state->operationId == operationId) {
    co_return std::move(*inspection.state);
  }
  // A pending hold of another operation refuses with the pending message.
  throw LocalRecoveryPendingException(inspection.safeMessage());
}

Task<LocalRecoveryPendingKeyBundle> LocalRecoveryPendingStateStore::requirePendingBundle(std::string operationId) {
  std::optional<std::string> text = co_await storage_->read(kLocalRecoveryPendingKeyBundleKey);
  if (!text) throw FormatError("Recovery key bundle is missing.");
  LocalRecoveryPendingKeyBundle bundle = LocalRecoveryPendingKeyBundle::fromJson(decodeDocument(*text));
  if (bundle.profileId != profile_id_ || bundle.operationId != operationId) {
    throw FormatError("Recovery key bundle binding mismatch.");
  }
  co_return bundle;
}

Task<LocalRecoveryPendingKeyBundle> LocalRecoveryPendingStateStore::readPendingBundleForRecovery(
    std::string operationId) {
  return requirePendingBundle(std::move(operationId));
}

Task<void> LocalRecoveryPendingStateStore::writeState(const LocalRecoveryPendingState& state) {
  co_await storage_->write(kLocalRecoveryPendingStateKey, state.toJson().dump());
}

Task<void> LocalRecoveryPendingStateStore::writeBundle(const LocalRecoveryPendingKeyBundle& bundle) {
  co_await storage_->write(kLocalRecoveryPendingKeyBundleKey, bundle.toJson().dump());
}

Task<void> LocalRecoveryPendingStateStore::writeStaging(LocalRecoveryPendingKeyBundle bundle,
                                                        LocalRecoveryPendingState state) {
  SerialGate::Guard guard = co_await writes_->acquire();
  co_await writeStagingLocked(std::move(bundle), std::move(state));
}

Task<void> LocalRecoveryPendingStateStore::writeStagingLocked(LocalRecoveryPendingKeyBundle bundle,
                                                              LocalRecoveryPendingState state) {
  const bool valid = state.profileId == profile_id_ && bundle.profileId == profile_id_ &&
                     state.phase == Phase::stagingCandidate && hasVerifiedSnapshot(state) &&
                     bundle.backupUnlockSecret.has_value();
  if (!valid) throw StateError("Invalid recovery staging state.");
  co_await assertNoPendingRecovery();
  const LocalRecoveryPendingKeyBundle storedBundle = storedFormOf(bundle);
  const LocalRecoveryPendingState storedState = storedFormOf(state);
  validateBinding(storedState, storedBundle);
  co_await writeBundle(storedBundle);
  co_await writeState(storedState);
}

Task<void> LocalRecoveryPendingStateStore::writeCandidatePrepared(LocalRecoveryPendingKeyBundle bundle,
                                                                  LocalRecoveryPendingState state) {
  SerialGate::Guard guard = co_await writes_->acquire();
  co_await writeCandidatePreparedLocked(std::move(bundle), std::move(state));
}

Task<void> LocalRecoveryPendingStateStore::writeCandidatePreparedLocked(LocalRecoveryPendingKeyBundle bundle,
                                                                        LocalRecoveryPendingState state) {
  if (state.phase != Phase::candidatePrepared) throw StateError("Candidate recovery state is not prepared.");
  const LocalRecoveryPendingState stored = co_await requirePendingState(state.operationId);
  if (stored.phase != Phase::stagingCandidate) throw StateError("Recovery candidate staging is not active.");
  const LocalRecoveryPendingKeyBundle storedBundle = co_await requirePendingBundle(state.operationId);
  const LocalRecoveryPendingState nextState = storedFormOf(state);
  const LocalRecoveryPendingKeyBundle nextBundle = storedFormOf(bundle);
  validateBinding(nextState, nextBundle);
  validateCandidateTransition(stored, nextState);
  validateCandidateBundleTransition(storedBundle, nextBundle);
  co_await writeBundle(nextBundle);
  co_await writeState(nextState);
}

Task<void> LocalRecoveryPendingStateStore::writeCandidateHistoryCheckpoint(std::string digest,
                                                                           std::string operationId) {
  SerialGate::Guard guard = co_await writes_->acquire();
  const LocalRecoveryPendingState stored = co_await requirePendingState(operationId);
  if (stored.phase != Phase::candidatePrepared) throw StateError("Recovery candidate is not ready for a checkpoint.");
  co_await writeState(stored.withCandidateHistoryCheckpoint(std::move(digest)));
}

Task<void> LocalRecoveryPendingStateStore::markLocalHistoryCommitted(std::string operationId) {
  SerialGate::Guard guard = co_await writes_->acquire();
  const LocalRecoveryPendingState stored = co_await requirePendingState(operationId);
  if (stored.phase != Phase::candidatePrepared) throw StateError("Recovery candidate is not ready for local commit.");
  co_await writeState(stored.localHistoryCommitted());
}

Task<LocalRecoveryPendingKeyBundle> LocalRecoveryPendingStateStore::writeStagingArtifacts(
    std::string operationId, LocalRecoveryStagingArtifact artifact) {
  SerialGate::Guard guard = co_await writes_->acquire();
  LocalRecoveryPendingKeyBundle written = co_await writeStagingArtifactsLocked(std::move(operationId), std::move(artifact));
  co_return written;
}

Task<LocalRecoveryPendingKeyBundle> LocalRecoveryPendingStateStore::writeStagingArtifactsLocked(
    std::string operationId, LocalRecoveryStagingArtifact artifact) {
  const LocalRecoveryPendingState state = co_await requirePendingState(operationId);
  const LocalRecoveryPendingKeyBundle bundle = co_await requirePendingBundle(operationId);
  const bool keypair = artifact.candidateUmkKeypair.has_value();
  const bool wrap = artifact.personalDekId.has_value() && artifact.personalDekWrap.has_value();
  const bool loneHalf = artifact.personalDekId.has_value() != artifact.personalDekWrap.has_value();
  if (keypair == wrap || loneHalf || !state.candidatePersonalDekId) {
    throw StateError("Exactly one recovery staging artifact is required.");
  }
  LocalRecoveryPendingKeyBundle next;
  if (wrap) {
    const auto existing = bundle.candidatePersonalDekWraps.find(*artifact.personalDekId);
    if (existing != bundle.candidatePersonalDekWraps.end() && existing->dump() != artifact.personalDekWrap->dump()) {
      throw StateError("Candidate DEK wrap material changed.");
    }
    next = bundle.withCandidatePersonalDekWrap(*artifact.personalDekId, *artifact.personalDekWrap);
  } else {
    if (bundle.candidateUmkKeypair && bundle.candidateUmkKeypair->dump() != artifact.candidateUmkKeypair->dump()) {
      throw StateError("Candidate UMK keypair material changed.");
    }
    next = bundle.withCandidateUmkKeypair(*artifact.candidateUmkKeypair);
  }
  validateBinding(state, next);
  co_await writeBundle(next);
  co_return next;
}

Task<LocalRecoveryPendingKeyBundle> LocalRecoveryPendingStateStore::writeRecoveryProtocolBinding(
    std::string requestId, std::int64_t cutoverGeneration, std::string operationId, std::string capability,
    std::optional<std::string> holdGeneration, std::optional<Json> activationResponse) {
  Json update = Json::object();
  update["recovery_capability"] = std::move(capability);
  update["cutover_generation"] = cutoverGeneration;
  update["dek_activation_request_id"] = std::move(requestId);
  if (holdGeneration) update["recovery_hold_generation"] = std::move(*holdGeneration);
  if (activationResponse) update["dek_activation_response"] = std::move(*activationResponse);
  SerialGate::Guard guard = co_await writes_->acquire();
  LocalRecoveryPendingKeyBundle written =
      co_await writeRecoveryProtocolBindingLocked(std::move(update), std::move(operationId));
  co_return written;
}

Task<LocalRecoveryPendingKeyBundle> LocalRecoveryPendingStateStore::writeRecoveryProtocolBindingLocked(
    Json update, std::string operationId) {
  const LocalRecoveryPendingState state = co_await requirePendingState(operationId);
  const LocalRecoveryPendingKeyBundle storedBundle = co_await requirePendingBundle(operationId);
  Json merged = storedBundle.toJson();
  for (auto it = update.begin(); it != update.end(); ++it) {
    const auto stored = merged.find(it.key());
    if (stored != merged.end() && access::canonicalPersonalDekActivationJson(*stored) !=
                                      access::canonicalPersonalDekActivationJson(it.value())) {
      throw StateError("Recovery protocol binding changed.");
    }
    merged[it.key()] = it.value();
  }
  const LocalRecoveryPendingKeyBundle next = LocalRecoveryPendingKeyBundle::fromJson(merged);
  validateBinding(state, next);
  co_await writeBundle(next);
  LocalRecoveryPendingKeyBundle readBack = co_await requirePendingBundle(operationId);
  if (access::canonicalPersonalDekActivationJson(next.toJson()) !=
      access::canonicalPersonalDekActivationJson(readBack.toJson())) {
    throw StateError("Recovery protocol binding was not durable.");
  }
  co_return readBack;
}

Task<LocalRecoveryHistoryReconstruction> LocalRecoveryPendingStateStore::reconstructHistory(
    std::string currentCheckpoint) {
  if (hold_fields::isBlank(currentCheckpoint)) {
    throw crypto::ArgumentError("currentCheckpoint", "must not be empty", currentCheckpoint);
  }
  const LocalRecoveryPendingInspection inspection = co_await inspect();
  if (!inspection.isValidPending()) throw LocalRecoveryPendingException(inspection.safeMessage());
  co_return LocalRecoveryHistoryReconstruction{historyStatus(*inspection.state, currentCheckpoint)};
}

Task<void> LocalRecoveryPendingStateStore::clearAfterCompletion(std::string operationId) {
  SerialGate::Guard guard = co_await writes_->acquire();
  co_await clearAfterCompletionLocked(std::move(operationId));
}

Task<void> LocalRecoveryPendingStateStore::clearAfterCompletionLocked(std::string operationId) {
  std::optional<std::string> stateText = co_await storage_->read(kLocalRecoveryPendingStateKey);
  std::optional<std::string> bundleText = co_await storage_->read(kLocalRecoveryPendingKeyBundleKey);
  bool bound = true;
  if (stateText) {
    const LocalRecoveryPendingState state = LocalRecoveryPendingState::fromJson(decodeDocument(*stateText));
    bound = bound && state.profileId == profile_id_ && state.operationId == operationId;
  }
  if (bundleText) {
    const LocalRecoveryPendingKeyBundle bundle = LocalRecoveryPendingKeyBundle::fromJson(decodeDocument(*bundleText));
    bound = bound && bundle.profileId == profile_id_ && bundle.operationId == operationId;
  }
  if (!bound) throw StateError("Recovery completion binding mismatch.");
  co_await storage_->remove(kLocalRecoveryPendingKeyBundleKey);
  co_await storage_->remove(kLocalRecoveryPendingStateKey);
  const LocalRecoveryPendingInspection after = co_await inspect();
  if (after.reason != Reason::none) throw StateError("Recovery pending state was not cleared.");
}

Task<void> LocalRecoveryPendingStateStore::assertSourceDekMutationAllowed(std::string operationId,
                                                                          std::string dekId) {
  const LocalRecoveryPendingState state = co_await requirePendingState(operationId);
  const auto& ids = state.sourcePersonalDekIds;
  if (std::find(ids.begin(), ids.end(), dekId) == ids.end()) {
    throw StateError("Recovery source DEK mutation is not bound to this operation.");
  }
}

Task<void> LocalRecoveryPendingStateStore::assertSourceUmkMutationAllowed(std::string operationId,
                                                                          std::string umkKeyId) {
  const LocalRecoveryPendingState state = co_await requirePendingState(operationId);
  if (umkKeyId != state.sourceUmkKeyId) {
    throw StateError("Recovery source UMK mutation is not bound to this operation.");
  }
}

Task<void> LocalRecoveryPendingStateStore::assertCandidateUmkMutationAllowed(std::string operationId,
                                                                             std::string umkKeyId) {
  const LocalRecoveryPendingState state = co_await requirePendingState(operationId);
  if (state.phase != Phase::stagingCandidate || umkKeyId != state.candidateUmkKeyId) {
    throw StateError("Recovery candidate UMK mutation is not bound to this operation.");
  }
}

Task<void> LocalRecoveryPendingStateStore::assertCandidateDekMutationAllowed(std::string operationId,
                                                                             std::string umkKeyId) {
  const LocalRecoveryPendingState state = co_await requirePendingState(operationId);
  if (state.phase != Phase::stagingCandidate || umkKeyId != state.candidateUmkKeyId ||
      state.candidatePersonalDekId) {
    throw StateError("Recovery candidate DEK mutation is not active for this operation.");
  }
}

namespace {

// A coroutine of its own, so the bound store lives as long as the check.
Task<void> runGuard(std::shared_ptr<LocalRecoveryPendingStateStore> store,
                    Task<void> (LocalRecoveryPendingStateStore::*guard)(std::string, std::string),
                    std::string operationId, std::string keyId) {
  co_await ((*store).*guard)(std::move(operationId), std::move(keyId));
}

LocalRecoveryPendingMutationGuards::Guard bind(
    std::shared_ptr<LocalRecoveryPendingStateStore> store,
    Task<void> (LocalRecoveryPendingStateStore::*guard)(std::string, std::string)) {
  return [store = std::move(store), guard](std::string operationId, std::string keyId) {
    return runGuard(store, guard, std::move(operationId), std::move(keyId));
  };
}

}  // namespace

LocalRecoveryPendingMutationGuards LocalRecoveryPendingMutationGuards::boundTo(
    std::shared_ptr<LocalRecoveryPendingStateStore> store) {
  using Store = LocalRecoveryPendingStateStore;
  return {bind(store, &Store::assertSourceDekMutationAllowed), bind(store, &Store::assertSourceUmkMutationAllowed),
          bind(store, &Store::assertCandidateUmkMutationAllowed),
          bind(store, &Store::assertCandidateDekMutationAllowed)};
}

}  // namespace qv::recovery_hold
