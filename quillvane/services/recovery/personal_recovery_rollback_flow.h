// The safe rollback of a pending local Personal recovery to its source
// authority. The preparation decides whether a rollback is safe and what it
// restores (from the server's inspection, or on this device alone when no
// server operation exists); the run then moves through six journaled
// phases: the rollback artifact and candidate backup, the server hold, the
// local adoption with the source keys, the server's receipt, the source
// keys alone retained, and the pending recovery cleared with sync restored.
// A run that stops anywhere resumes from the journal.
//
// Every failure raised here is a PersonalRecoveryRollbackException; the
// engine's, stores', backup's, adopter's, key manager's and sync's errors
// pass unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/single_flight.h"
#include "base/async/task.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_key_bundle.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state.h"
#include "quillvane/services/recovery/personal_history_checkpoint.h"
#include "quillvane/services/recovery/personal_recovery_forward_status.h"
#include "quillvane/services/recovery/personal_recovery_history_resolution.h"
#include "quillvane/services/recovery/personal_recovery_inspection_snapshot.h"
#include "quillvane/services/recovery/personal_recovery_resolved_artifact.h"
#include "quillvane/services/recovery/personal_recovery_rollback_artifact_store.h"
#include "quillvane/services/recovery/personal_recovery_rollback_orchestrator.h"

namespace qv {
class QuillvaneApiService;
namespace schema {
class Database;
}
namespace keys {
class EpochKeyManager;
}
namespace recovery_hold {
class LocalRecoveryPendingStateStore;
}
}  // namespace qv

namespace qv::recovery {

class LocalRecoveryCandidateBackupService;
struct LocalRecoveryCandidateBackup;
class PersonalRecoveryHistoryComparisonService;
class PersonalRecoveryLocalHistoryAdopter;

// What the rollback needs of the sync settings and the sync coordinator.
struct PersonalRecoveryRollbackSyncControl {
  std::function<Task<void>()> leaveSyncDisabledAfterRecovery;
  std::function<Task<void>(std::string nodeId, std::string scopeId, std::optional<std::string> uploadRebaseline)>
      restoreHttpAfterRecovery;
  std::function<Task<void>()> suspendHttpSync;
  std::function<Task<std::string>()> recoveryPersonalSyncScopeId;
  std::function<Task<void>(std::string scopeId)> verifiedRecoveryNetworkSync;
  std::function<Task<void>()> start;
  std::function<Task<void>()> stop;
};

// What the preparation reads of the server's inspection.
struct PersonalRecoveryRollbackObservation {
  std::string observationVersion;
  std::optional<std::string> umkLatestKeyId;
  std::optional<std::string> activeDekId;
  std::vector<PersonalRecoveryOperationSnapshot> operations;

  static PersonalRecoveryRollbackObservation of(const PersonalRecoveryInspectionSnapshot& snapshot);
};

struct PersonalRecoveryRollbackCollaborators {
  std::string profileId;
  std::string canonicalPrincipalId;
  std::shared_ptr<schema::Database> database;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> holdStore;
  std::shared_ptr<journals::PersonalRecoveryRollbackJournalStore> journal;
  std::shared_ptr<PersonalRecoveryHistoryComparisonService> comparison;
  std::shared_ptr<PersonalRecoveryRollbackArtifactStore> artifacts;
  std::shared_ptr<LocalRecoveryCandidateBackupService> candidateBackup;
  std::shared_ptr<PersonalRecoveryLocalHistoryAdopter> adopter;
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  std::shared_ptr<QuillvaneApiService> api;
  PersonalRecoveryRollbackSyncControl sync;
  // Whether a purely local completion is allowed; empty means never.
  std::function<Task<bool>()> localOnlyEligible;
  // Signed in only (empty otherwise): the server inspection compared with
  // this device, and the re-staging of the existing candidate for rollback.
  std::function<Task<PersonalRecoveryRollbackObservation>()> inspectServer;
  std::function<Task<void>()> stageForRollback;
};

class PersonalRecoveryRollbackFlow final : public PersonalRecoveryRollbackOrchestrator {
 public:
  explicit PersonalRecoveryRollbackFlow(PersonalRecoveryRollbackCollaborators with);

  Task<std::optional<journals::PersonalRecoveryRollbackJournal>> readJournal() override;
  Task<PersonalRecoveryRollbackPreview> preview() override;
  Task<void> runOrResume(PersonalRecoveryRollbackRequest request) override;

  // The preparation alone, whatever the journal says.
  Task<PersonalRecoveryRollbackPreview> prepare();

 private:
  struct Run;

  Task<void> run(PersonalRecoveryRollbackRequest request);
  Task<PersonalRecoveryRollbackPreview> prepareLocalOnly(const recovery_hold::LocalRecoveryPendingState& state,
                                                         const recovery_hold::LocalRecoveryPendingKeyBundle& bundle);
  Task<PersonalRecoveryRollbackPreview> prepareOnServer(const recovery_hold::LocalRecoveryPendingState& state,
                                                        const recovery_hold::LocalRecoveryPendingKeyBundle& bundle);
  Task<journals::PersonalRecoveryRollbackJournal> startFirstRun(const PersonalRecoveryRollbackRequest& request);
  Task<LocalRecoveryCandidateBackup> candidateBackupFor(const PersonalRecoveryRollbackBinding& binding,
                                                        crypto::SecretKey sourceDek);
  Task<PersonalRecoveryForwardStatus> readProtocolStatus(std::string operationId);
  Task<void> assertProtocolBinding(const journals::PersonalRecoveryRollbackJournal& journal,
                                   const recovery_hold::LocalRecoveryPendingKeyBundle& bundle, bool holdRequired);
  Task<std::string> acquireHold(const journals::PersonalRecoveryRollbackJournal& journal,
                                const PersonalRecoveryRollbackArtifactReference& receipt,
                                const recovery_hold::LocalRecoveryPendingKeyBundle& bundle);
  Task<Json> completeOnPortal(const journals::PersonalRecoveryRollbackJournal& journal);
  Task<PersonalHistoryCheckpoint> currentCheckpoint();
  Task<void> assertRestoredHistoryUnchanged(const journals::PersonalRecoveryRollbackJournal& journal);
  Task<bool> restoreSelectedSync(journals::PersonalRecoveryRollbackJournal journal, bool localOnly);
  Task<bool> restoreSelectedSyncInZone(journals::PersonalRecoveryRollbackJournal journal, bool localOnly);
  Task<void> startSync();
  Task<void> finishCleanup(journals::PersonalRecoveryRollbackJournal journal);
  Task<journals::PersonalRecoveryRollbackJournal> adoptLocally(journals::PersonalRecoveryRollbackJournal journal,
                                                               const Run& run);

  PersonalRecoveryRollbackCollaborators with_;
  PersonalRecoveryHistoryResolutionEngine engine_;
  SingleFlight<int, void> running_;
};

// The preparation's pure steps, for the flow and its tests.
namespace rollback_preparation {

// A JSON object for a 2xx answer whose body is one; otherwise the
// exception of the body's "code" and "detail" (the detail made fit to show:
// valid UTF-8, no control characters, at most 240 characters and "...").
Json readResponseObject(int status, const std::string& body);
// The text a server detail is shown as.
std::string displayableDetail(const std::string& detail);
// Passes when the bundle retains no binding, else requires it to be valid
// and equal to the given pair.
void assertRetainedProtocolBinding(const recovery_hold::LocalRecoveryPendingKeyBundle& bundle,
                                   const std::string& capability, std::int64_t generation);
// "rollback_forward_only" for a matching operation past "candidate_staged".
void refuseForwardState(const PersonalRecoveryRollbackObservation& snapshot, const std::string& operationId);
// The one operation of the pending id, or none (also for several).
std::optional<PersonalRecoveryOperationSnapshot> matchingOperation(const PersonalRecoveryRollbackObservation& snapshot,
                                                                   const std::string& operationId);

struct HoldExpectations {
  std::string operationId;
  std::string candidateUmkKeyId;
  std::string candidatePersonalDekId;
  std::string observationVersion;
  std::int64_t recordCount = 0;
  std::int64_t tombstoneCount = 0;
};
// The hold generation of an accepted hold answer, else
// "rollback_hold_mismatch".
std::string acceptedHoldGeneration(const Json& response, const HoldExpectations& expected);
// Local equals source in decrypted meaning (not `hlc`, node or `modified`).
bool sourceEqualsLocal(const PersonalRecoveryHistoryResolutionInput& input);
// The checkpoint over records as entry database rows of encrypted Epochs.
PersonalHistoryCheckpoint checkpointOfRecords(const std::string& canonicalPrincipalId,
                                              const std::vector<PersonalEncryptedHistoryRecord>& records);
Json localAdoptionProof(const PersonalRecoveryRollbackArtifact& artifact);
// The greatest `modified` in plain string order; none without records.
std::optional<std::string> uploadRebaseline(const PersonalRecoveryRollbackArtifact& artifact);
PersonalResolvedHistoryArtifact asResolvedArtifact(const PersonalRecoveryRollbackArtifact& artifact,
                                                   const recovery_hold::LocalRecoveryPendingState& state);
Json candidateBackupIdentity(const LocalRecoveryCandidateBackup& backup);
// 32 bytes of the bundle's source record DEK `dekId` (the state's head when
// none), else "rollback_source_key_missing".
crypto::SecretKey sourcePersonalDekBytes(const recovery_hold::LocalRecoveryPendingState& state,
                                         const recovery_hold::LocalRecoveryPendingKeyBundle& bundle,
                                         std::optional<std::string> dekId = std::nullopt);
// The recovery digest that marks a binding of the local-only road.
std::string localOnlyManifestId(const std::string& operationId, const std::string& canonicalPrincipalId);

}  // namespace rollback_preparation

}  // namespace qv::recovery
