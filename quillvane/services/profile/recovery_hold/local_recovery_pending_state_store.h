// The only reader and writer of the local recovery hold: the pending state
// and its key bundle, two entries of the profile's secure storage that are
// always judged together. It opens the hold, moves it through its phases,
// answers whether a hold exists and whether it is usable, guards personal
// key mutations during the recovery and removes the pair at the end.
//
// It keeps nothing in memory: every operation reads storage afresh. Its
// writing operations run one at a time (each reads, checks and writes as one
// step), so callers that overlap cannot interleave their writes. Both
// documents are written bundle first, state second; clearing deletes in the
// same order. Failures: LocalRecoveryPendingException (no usable hold of the
// operation, or a hold where none may be), crypto::StateError (not allowed
// now), crypto::FormatError (a bad stored or offered document),
// crypto::ArgumentError (a bad argument, named). Storage failures pass
// through unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/serial_gate.h"
#include "base/async/task.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_candidate_selection_evidence.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_inspection.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_key_bundle.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state.h"
#include "quillvane/services/profile/secure_storage.h"

namespace qv::recovery_hold {

inline constexpr char kLocalRecoveryPendingStateKey[] = "local_recovery_pending_state_v1";
inline constexpr char kLocalRecoveryPendingKeyBundleKey[] = "local_recovery_pending_key_bundle_v1";

enum class LocalRecoveryHistoryReconstructionStatus {
  sourceHistory,
  candidatePreparedSourceHistory,
  candidateCommitInterrupted,
  candidateHistoryCommitted,
  blockedUnexpectedHistory,
};

struct LocalRecoveryHistoryReconstruction {
  LocalRecoveryHistoryReconstructionStatus status;
};

// One staged artifact: the candidate UMK key pair, or one candidate DEK wrap.
struct LocalRecoveryStagingArtifact {
  std::optional<Json> candidateUmkKeypair;
  std::optional<std::string> personalDekId;
  std::optional<Json> personalDekWrap;
};

class LocalRecoveryPendingStateStore {
 public:
  // A profile id that is blank fails with crypto::ArgumentError (profileId).
  LocalRecoveryPendingStateStore(std::string profileId, std::shared_ptr<SecureStorage> storage);

  const std::string& profileId() const { return profile_id_; }

  // Never fails on content: every content problem is a reason.
  Task<LocalRecoveryPendingInspection> inspect();
  Task<void> assertNoPendingRecovery();

  // Opens the hold.
  Task<void> writeStaging(LocalRecoveryPendingKeyBundle bundle, LocalRecoveryPendingState state);
  Task<void> writeCandidatePrepared(LocalRecoveryPendingKeyBundle bundle, LocalRecoveryPendingState state);
  Task<void> writeCandidateHistoryCheckpoint(std::string digest, std::string operationId);
  Task<void> markLocalHistoryCommitted(std::string operationId);
  Task<LocalRecoveryPendingKeyBundle> writeStagingArtifacts(std::string operationId,
                                                            LocalRecoveryStagingArtifact artifact);
  // Returns the bundle as read back after the write.
  Task<LocalRecoveryPendingKeyBundle> writeRecoveryProtocolBinding(
      std::string requestId, std::int64_t cutoverGeneration, std::string operationId, std::string capability,
      std::optional<std::string> holdGeneration = std::nullopt, std::optional<Json> activationResponse = std::nullopt);
  Task<LocalRecoveryPendingKeyBundle> readPendingBundleForRecovery(std::string operationId);
  Task<LocalRecoveryHistoryReconstruction> reconstructHistory(std::string currentCheckpoint);
  Task<void> clearAfterCompletion(std::string operationId);

  // The mutation guards (LocalRecoveryPendingMutationGuards).
  Task<void> assertSourceDekMutationAllowed(std::string operationId, std::string dekId);
  Task<void> assertSourceUmkMutationAllowed(std::string operationId, std::string umkKeyId);
  Task<void> assertCandidateUmkMutationAllowed(std::string operationId, std::string umkKeyId);
  Task<void> assertCandidateDekMutationAllowed(std::string operationId, std::string umkKeyId);

  // The candidate selection evidence (LocalRecoveryCandidateSelectionStore):
  // an append-only journal beside the hold that clearing the hold leaves.
  Task<void> prepareCandidateSelection(crypto::SecretKey candidatePersonalDek, std::string candidatePersonalDekId,
                                       crypto::SecretKey candidateUmk, std::string candidateUmkKeyId,
                                       std::string operationId, Json selectionRequest,
                                       std::string selectionRequestDigest);
  Task<void> commitCandidateSelection(std::string selectionReceiptDigest, std::string selectionRequestDigest);
  Task<std::optional<LocalRecoveryCandidateSelectionEvidence>> readCandidateSelectionEvidence();
  Task<bool> replayCommittedCandidateSelection(std::string selectionRequestDigest);

  // Told of every inspection's result; the container derives the key
  // services' recovery generation from it.
  void setInspectionObserver(std::function<void(const LocalRecoveryPendingInspection&)> observer);

 private:
  Task<LocalRecoveryPendingState> requirePendingState(std::string operationId);
  Task<LocalRecoveryPendingKeyBundle> requirePendingBundle(std::string operationId);
  void validateBinding(const LocalRecoveryPendingState& state, const LocalRecoveryPendingKeyBundle& bundle) const;
  Task<void> writeState(const LocalRecoveryPendingState& state);
  Task<void> writeBundle(const LocalRecoveryPendingKeyBundle& bundle);
  LocalRecoveryPendingInspection judge(const std::optional<std::string>& stateText,
                                       const std::optional<std::string>& bundleText) const;

  Task<void> writeStagingLocked(LocalRecoveryPendingKeyBundle bundle, LocalRecoveryPendingState state);
  Task<void> writeCandidatePreparedLocked(LocalRecoveryPendingKeyBundle bundle, LocalRecoveryPendingState state);
  Task<LocalRecoveryPendingKeyBundle> writeStagingArtifactsLocked(std::string operationId,
                                                                  LocalRecoveryStagingArtifact artifact);
  Task<LocalRecoveryPendingKeyBundle> writeRecoveryProtocolBindingLocked(Json update, std::string operationId);
  Task<void> clearAfterCompletionLocked(std::string operationId);

  Task<std::vector<LocalRecoveryCandidateSelectionEvidence>> readCandidateSelectionEntries();
  LocalRecoveryCandidateSelectionEvidence parseCandidateSelectionEvidence(const Json& entry) const;
  Task<void> writeCandidateSelectionEvidence(const std::vector<LocalRecoveryCandidateSelectionEvidence>& entries);
  Task<void> writeSelectedPair(const LocalRecoveryCandidateSelectionEvidence& entry);

  std::string profile_id_;
  std::shared_ptr<SecureStorage> storage_;
  std::shared_ptr<SerialGate> writes_ = std::make_shared<SerialGate>();
  std::function<void(const LocalRecoveryPendingInspection&)> observer_;
};

// The four guards bound to one store, in the form the key manager takes:
// (recovery operation id, key id), completing to allow.
struct LocalRecoveryPendingMutationGuards {
  using Guard = std::function<Task<void>(std::string operationId, std::string keyId)>;
  Guard assertSourceDekMutationAllowed;
  Guard assertSourceUmkMutationAllowed;
  Guard assertCandidateUmkMutationAllowed;
  Guard assertCandidateDekMutationAllowed;

  static LocalRecoveryPendingMutationGuards boundTo(std::shared_ptr<LocalRecoveryPendingStateStore> store);
};

}  // namespace qv::recovery_hold
