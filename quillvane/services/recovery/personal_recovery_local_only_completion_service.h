// Completes a local Personal recovery on this device alone, for a profile
// never bound to a remote sync target nor published anywhere: it proves that
// no remote or shared state stands in the way, re-checks the candidate keys
// and the committed history against the hold, cleans up the recovery
// material and clears the hold, leaving sync off. Journaled under the hold
// generation "local-only" (localAdopted, localMaterialCleaned, completed).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/single_flight.h"
#include "quillvane/services/recovery/personal_recovery_local_only_completion.h"

namespace qv {
class PersonalRemoteBindingEvidenceStore;
class PreferenceStore;
class QuillvaneApiService;
class SynchronizationBloc;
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
class PersonalResolvedHistoryArtifactStore;

struct PersonalRecoveryLocalOnlyCompletionCollaborators {
  std::string profileId;
  std::optional<std::string> canonicalPrincipalId;
  std::shared_ptr<schema::Database> database;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> holdStore;
  std::shared_ptr<PersonalRemoteBindingEvidenceStore> evidence;
  std::shared_ptr<journals::PersonalRecoveryCompletionJournalStore> journals;
  std::shared_ptr<LocalRecoverySourceBackupService> sourceBackup;
  std::shared_ptr<PersonalResolvedHistoryArtifactStore> artifacts;
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  std::shared_ptr<SynchronizationBloc> settings;
  // The store that holds the sync settings.
  std::shared_ptr<PreferenceStore> preferences;
  // The server's word that no remote Personal state stands in the way; only
  // for a signed-in session.
  std::function<Task<bool>()> proveRemoteAbsence;
};

class PersonalRecoveryLocalOnlyCompletionService final : public PersonalRecoveryLocalOnlyCompletion {
 public:
  explicit PersonalRecoveryLocalOnlyCompletionService(PersonalRecoveryLocalOnlyCompletionCollaborators with);

  Task<bool> isEligible() override;
  Task<bool> isReadyToComplete() override;
  Task<void> complete() override;
  Task<std::optional<journals::PersonalRecoveryCompletionJournal>> readCompletionJournal() override;

  // True exactly when the inspection's local-only eligibility is eligible
  // without blockers. crypto::StateError "Authenticated recovery inspection
  // is unavailable." for a refused read, crypto::FormatError "Malformed
  // recovery inspection." for an answer without that member.
  static Task<bool> proveAuthenticatedRemoteAbsence(std::shared_ptr<QuillvaneApiService> api);

 private:
  // What the single flight starts.
  class Start {
   public:
    explicit Start(PersonalRecoveryLocalOnlyCompletionService* service) : service_(service) {}
    Task<void> operator()() const { return service_->completion(); }

   private:
    PersonalRecoveryLocalOnlyCompletionService* service_;
  };

  Task<void> completion();
  Task<bool> hasBlockingTeamOrFolderState();
  bool hasHttpTransportState() const;

  PersonalRecoveryLocalOnlyCompletionCollaborators with_;
  SingleFlight<int, void> flight_;
};

}  // namespace qv::recovery
