#include "quillvane/services/recovery/personal_recovery_history_resolution_service.h"

#include <map>
#include <utility>

#include "base/async/background.h"
#include "quillvane/services/epochs/personal_history_decryptability_verifier.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/recovery/recovery_documents.h"

namespace qv::recovery {
namespace {

using recovery_hold::LocalRecoveryPendingKeyBundle;
using recovery_hold::LocalRecoveryPendingPhase;
using recovery_hold::LocalRecoveryPendingState;
using Failure = PersonalRecoveryResolutionException;
using Stored = PersonalResolvedHistoryStoredArtifact;

Failure invalidPendingState() {
  return Failure("invalid_local_pending_state", "A committed profile-bound recovery candidate is required.", true);
}
Failure candidateBindingMismatch() {
  return Failure("candidate_binding_mismatch", "The protected recovery candidate no longer matches pending state.",
                 true);
}
Failure notPendingRecovery() {
  return Failure("resolved_artifact_binding_mismatch", "Resolved Personal history does not match pending recovery.",
                 true);
}

bool committed(const recovery_hold::LocalRecoveryPendingInspection& inspection) {
  return inspection.isValidPending() && inspection.state &&
         inspection.state->phase == LocalRecoveryPendingPhase::localHistoryCommitted &&
         inspection.state->candidateHistoryCheckpoint.has_value();
}

// The candidate this resolution belongs to, as the hold keeps it.
struct Candidate {
  Candidate(LocalRecoveryPendingState state, LocalRecoveryPendingKeyBundle bundle)
      : state(std::move(state)), bundle(std::move(bundle)) {}
  LocalRecoveryPendingState state;
  LocalRecoveryPendingKeyBundle bundle;
};

// Off the loop: every record opens under the one key.
class DecryptabilityJob {
 public:
  DecryptabilityJob(std::vector<PersonalEncryptedHistoryRecord> records, crypto::SecretKey key, std::string dekId)
      : records_(std::move(records)) {
    keys_.emplace(lowerAsciiText(std::move(dekId)), std::move(key));
  }
  bool operator()() const {
    for (const PersonalEncryptedHistoryRecord& record : records_) {
      if (!epochs::EpochPersonalHistoryDecryptabilityVerifier::inspectNow(record, keys_).decryptable) return false;
    }
    return true;
  }

 private:
  std::vector<PersonalEncryptedHistoryRecord> records_;
  std::map<std::string, crypto::SecretKey> keys_;
};

// Resolves the user's request into the artifact to protect.
class ResolutionBuilder {
 public:
  ResolutionBuilder(PersonalRecoveryResolutionDraft draft, PersonalRecoveryResolutionRequest request,
                    crypto::SecretKey dek, std::string dekId)
      : draft_(std::make_shared<PersonalRecoveryResolutionDraft>(std::move(draft))),
        request_(std::move(request)),
        dek_(std::move(dek)),
        dek_id_(std::move(dekId)) {}

  Task<PersonalResolvedHistoryArtifact> operator()() const {
    const PersonalRecoveryHistoryResolutionEngine engine;
    PersonalRecoveryResolvedSelection selection = co_await engine.resolve(dek_, dek_id_, *draft_, request_);
    co_return PersonalResolvedHistoryArtifact(draft_->input().binding(), lowerAsciiText(dek_id_),
                                              std::move(selection.conflictChoices), selection.mode,
                                              std::move(selection.records));
  }

 private:
  std::shared_ptr<const PersonalRecoveryResolutionDraft> draft_;
  PersonalRecoveryResolutionRequest request_;
  crypto::SecretKey dek_;
  std::string dek_id_;
};

// A stored artifact is only handed out while its records open under the
// candidate key.
class DecryptableVerifier {
 public:
  DecryptableVerifier(std::optional<crypto::SecretKey> dek, std::string dekId)
      : dek_(std::move(dek)), dek_id_(std::move(dekId)) {}
  Task<void> operator()(const PersonalResolvedHistoryArtifact& artifact) const {
    co_await requireResolvedHistoryDecryptable(artifact, dek_, dek_id_);
  }

 private:
  std::optional<crypto::SecretKey> dek_;
  std::string dek_id_;
};

// After a restart the stored choice must still be one the fresh draft
// allows.
class RestartVerifier {
 public:
  RestartVerifier(std::shared_ptr<const PersonalRecoveryHistoryResolutionInput> input,
                  std::optional<crypto::SecretKey> dek, std::string dekId)
      : input_(std::move(input)), dek_(std::move(dek)), dek_id_(std::move(dekId)) {}
  Task<void> operator()(const PersonalResolvedHistoryArtifact& artifact) const {
    const PersonalRecoveryHistoryResolutionEngine engine;
    const PersonalRecoveryResolutionDraft draft = engine.createDraft(*input_);
    PersonalRecoveryResolutionRequest request;
    request.mode = artifact.mode();
    request.conflictChoices = artifact.conflictChoices();
    engine.validateRequest(draft, request);
    co_await requireResolvedHistoryDecryptable(artifact, dek_, dek_id_);
  }

 private:
  std::shared_ptr<const PersonalRecoveryHistoryResolutionInput> input_;
  std::optional<crypto::SecretKey> dek_;
  std::string dek_id_;
};

// The forward recovery goes on only with the history of this very hold.
class ForwardVerifier {
 public:
  ForwardVerifier(LocalRecoveryPendingState state, std::optional<crypto::SecretKey> dek, std::string dekId)
      : state_(std::move(state)), dek_(std::move(dek)), dek_id_(std::move(dekId)) {}
  Task<void> operator()(const PersonalResolvedHistoryArtifact& artifact) const {
    const PersonalRecoveryResolutionBinding& binding = artifact.binding();
    const auto& source = *state_.sourcePreRekey;
    if (binding.profileId != state_.profileId ||
        lowerAsciiText(binding.operationId) != lowerAsciiText(state_.operationId) ||
        binding.sourceBackupId != source.backupId || binding.sourceArtifactSha256 != source.artifactSha256 ||
        binding.sourceHistoryCheckpoint != state_.sourceHistoryCheckpoint ||
        binding.candidateHistoryCheckpoint != state_.candidateHistoryCheckpoint.value_or("") ||
        artifact.candidateDekId() != lowerAsciiText(state_.candidatePersonalDekId.value_or(""))) {
      throw notPendingRecovery();
    }
    co_await requireResolvedHistoryDecryptable(artifact, dek_, dek_id_);
  }

 private:
  LocalRecoveryPendingState state_;
  std::optional<crypto::SecretKey> dek_;
  std::string dek_id_;
};

// The pending candidate of `operationId`, committed, with its key bundle.
Task<Candidate> requireCommittedCandidate(recovery_hold::LocalRecoveryPendingStateStore& hold,
                                          std::string operationId) {
  const recovery_hold::LocalRecoveryPendingInspection inspection = co_await hold.inspect();
  if (!committed(inspection) || inspection.state->operationId != operationId) throw invalidPendingState();
  LocalRecoveryPendingKeyBundle bundle = co_await hold.readPendingBundleForRecovery(operationId);
  co_return Candidate(*inspection.state, std::move(bundle));
}

}  // namespace

Task<void> requireResolvedHistoryDecryptable(const PersonalResolvedHistoryArtifact& artifact,
                                             std::optional<crypto::SecretKey> key, std::string dekId) {
  if (!key || key->size() != 32) {
    throw Failure("resolved_artifact_undecryptable",
                  "Resolved Personal history could not be decrypted. Return to inspection.", true);
  }
  DecryptabilityJob job(artifact.records(), std::move(*key), std::move(dekId));
  const bool decryptable = co_await runInBackground(std::move(job));
  if (!decryptable) {
    throw Failure("resolved_artifact_undecryptable",
                  "Resolved Personal history could not be decrypted. Return to inspection.", true);
  }
}

PersonalRecoveryHistoryResolutionService::PersonalRecoveryHistoryResolutionService(
    PersonalRecoveryResolutionInputLoader loadInput,
    std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> holdStore,
    std::shared_ptr<PersonalResolvedHistoryArtifactStore> artifactStore)
    : load_input_(std::move(loadInput)), hold_(std::move(holdStore)), store_(std::move(artifactStore)) {}

Task<PersonalRecoveryResolutionDraft> PersonalRecoveryHistoryResolutionService::inspectForResolution() {
  PersonalRecoveryHistoryResolutionInput input = co_await load_input_();
  co_return engine_.createDraft(std::move(input));
}

Task<Stored> PersonalRecoveryHistoryResolutionService::finalize(PersonalRecoveryResolutionDraft shown,
                                                                PersonalRecoveryResolutionRequest request) {
  PersonalRecoveryHistoryResolutionInput input = co_await load_input_();
  if (!shown.binding().hasSameRecoveryInputs(input.binding())) {
    throw Failure("resolution_input_changed", "Personal recovery history changed. Return to inspection.", true);
  }
  PersonalRecoveryResolutionDraft draft = engine_.createDraft(std::move(input));
  const PersonalRecoveryResolutionBinding binding = draft.binding();
  const Candidate candidate = co_await requireCommittedCandidate(*hold_, binding.operationId);
  const LocalRecoveryPendingState& state = candidate.state;
  const LocalRecoveryPendingKeyBundle& bundle = candidate.bundle;
  if (!state.candidatePersonalDekId || !bundle.candidatePersonalDek ||
      bundle.candidateUmkKeyId != state.candidateUmkKeyId ||
      bundle.candidatePersonalDekId != state.candidatePersonalDekId) {
    throw candidateBindingMismatch();
  }
  engine_.validateRequest(draft, request);
  const std::string dekId = *state.candidatePersonalDekId;
  const crypto::SecretKey dek = *bundle.candidatePersonalDek;
  PersonalResolvedHistoryBuilder builder = ResolutionBuilder(std::move(draft), request, dek, dekId);
  PersonalResolvedHistoryVerifier verifier = DecryptableVerifier(dek, dekId);
  co_return co_await store_->persistOrReuse(binding, std::move(builder), dekId, bundle.candidateUmk,
                                            std::move(request), std::move(verifier));
}

Task<std::optional<Stored>> PersonalRecoveryHistoryResolutionService::reopenAfterRestart() {
  PersonalRecoveryHistoryResolutionInput loaded = co_await load_input_();
  auto input = std::make_shared<const PersonalRecoveryHistoryResolutionInput>(std::move(loaded));
  const PersonalRecoveryResolutionBinding binding = input->binding();
  const Candidate candidate = co_await requireCommittedCandidate(*hold_, binding.operationId);
  const LocalRecoveryPendingState& state = candidate.state;
  if (!state.candidatePersonalDekId || candidate.bundle.candidatePersonalDekId != state.candidatePersonalDekId) {
    throw candidateBindingMismatch();
  }
  const std::string dekId = *state.candidatePersonalDekId;
  PersonalResolvedHistoryVerifier verifier = RestartVerifier(input, candidate.bundle.candidatePersonalDek, dekId);
  co_return co_await store_->reopenAfterRestart(binding, dekId, candidate.bundle.candidateUmk, std::move(verifier));
}

Task<Stored> PersonalRecoveryHistoryResolutionService::reopenForForwardRecovery() {
  const recovery_hold::LocalRecoveryPendingInspection inspection = co_await hold_->inspect();
  if (!committed(inspection) || !inspection.state->candidatePersonalDekId || !inspection.state->sourcePreRekey) {
    throw invalidPendingState();
  }
  const LocalRecoveryPendingState state = *inspection.state;
  const LocalRecoveryPendingKeyBundle bundle = co_await hold_->readPendingBundleForRecovery(state.operationId);
  if (bundle.candidateUmkKeyId != state.candidateUmkKeyId ||
      bundle.candidatePersonalDekId != state.candidatePersonalDekId || !bundle.candidatePersonalDek) {
    throw candidateBindingMismatch();
  }
  const std::string dekId = *state.candidatePersonalDekId;
  PersonalResolvedHistoryVerifier verifier = ForwardVerifier(state, bundle.candidatePersonalDek, dekId);
  co_return co_await store_->reopenForForwardRecovery(dekId, bundle.candidateUmk, state.operationId,
                                                      std::move(verifier));
}

}  // namespace qv::recovery
