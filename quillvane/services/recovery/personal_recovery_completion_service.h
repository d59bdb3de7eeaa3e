// Finishes a local Personal recovery with the server: a first run drives the
// server operation to "server_verified", adopts the verified history, follows
// up the Team grants and journals the result; every run then carries the
// journal through the pipeline (server completion, staging cleanup, local
// material cleanup, the hold cleared, sync restored and verified). Sync stays
// stopped from the start of a run until its sync step.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/single_flight.h"
#include "quillvane/services/recovery/personal_recovery_completion_orchestrator.h"
#include "quillvane/services/recovery/personal_recovery_completion_pipeline.h"

namespace qv {
class AppLogger;
class QuillvaneApiService;
class SynchronizationGovernor;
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

class LocalRecoverySourceBackupService;
class PersonalRecoveryForwardEngine;
class PersonalRecoveryLocalHistoryAdopter;
class PersonalRecoveryTeamGrantService;
class PersonalResolvedHistoryArtifactStore;

// What the completion asks of the sync settings (each refuses while a
// recovery is pending).
struct PersonalRecoverySyncSettings {
  std::function<Task<void>()> leaveSyncDisabled;
  std::function<Task<void>(std::string nodeId, std::string scopeId, std::optional<std::string> uploadRebaseline)>
      restoreHttp;
  std::function<Task<void>()> suspendHttp;
  std::function<Task<void>()> clearFolder;
};

// What the completion asks of the sync owner.
struct PersonalRecoveryCompletionSyncOwner {
  std::function<Task<void>()> stop;
  std::function<Task<void>()> start;
  std::function<Task<std::string>()> personalScopeId;
  std::function<Task<void>(std::string scopeId)> verifiedPersonalSync;

  static PersonalRecoveryCompletionSyncOwner of(std::shared_ptr<SynchronizationGovernor> governor);
};

struct PersonalRecoveryCompletionCollaborators {
  std::string profileId;
  std::string canonicalPrincipalId;
  std::shared_ptr<schema::Database> database;
  std::shared_ptr<QuillvaneApiService> api;
  std::shared_ptr<PersonalRecoveryForwardEngine> engine;
  std::shared_ptr<PersonalRecoveryLocalHistoryAdopter> adopter;
  std::shared_ptr<PersonalRecoveryTeamGrantService> teamGrants;
  std::shared_ptr<journals::PersonalRecoveryCompletionJournalStore> journals;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> holdStore;
  std::shared_ptr<LocalRecoverySourceBackupService> sourceBackup;
  std::shared_ptr<PersonalResolvedHistoryArtifactStore> artifacts;
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  PersonalRecoverySyncSettings settings;
  PersonalRecoveryCompletionSyncOwner sync;
  // Where a stopped run says why; optional.
  std::shared_ptr<AppLogger> logger;
};

class PersonalRecoveryCompletionService final : public PersonalRecoveryCompletionOrchestrator,
                                                private PersonalRecoveryCompletionSteps {
 public:
  explicit PersonalRecoveryCompletionService(PersonalRecoveryCompletionCollaborators with);

  Task<PersonalRecoveryCompletionResult> runOrResume(PersonalRecoveryCompletionRequest request) override;
  Task<std::optional<journals::PersonalRecoveryCompletionJournal>> readCompletionJournal() override;

 private:
  Task<PersonalRecoveryCompletionResult> completion(PersonalRecoveryCompletionRequest request);
  Task<PersonalRecoveryCompletionResult> completionRun(PersonalRecoveryCompletionRequest request);
  Task<Journal> firstRun(PersonalRecoveryCompletionRequest request);
  Task<Journal> resumeAdopted(Journal journal);

  Task<void> writeJournal(Journal journal) override;
  Task<nlohmann::ordered_json> completeOnServer(Journal journal) override;
  Task<void> cleanServerStaging(Journal journal) override;
  Task<void> cleanLocalMaterial(Journal journal) override;
  Task<void> cleanLocalMaterialAuthorized(Journal journal);
  Task<void> clearPendingRecovery(Journal journal) override;
  Task<void> restoreAndVerifySync(Journal journal) override;
  Task<void> restoreSync(Journal journal);
  Task<void> holdSyncAfterFailure(PersonalRecoverySyncSelection selection);

  PersonalRecoveryCompletionCollaborators with_;
  SingleFlight<int, PersonalRecoveryCompletionResult> flight_;
  PersonalRecoverySyncSelection running_ = PersonalRecoverySyncSelection::disabled;
};

}  // namespace qv::recovery
