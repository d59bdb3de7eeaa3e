#include "quillvane/di/di_personal_recovery_completion.h"

#include <memory>
#include <utility>

#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/di/di.h"
#include "quillvane/di/di_registrations.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/profile/journals/personal_recovery_completion_journal_store.h"
#include "quillvane/services/profile/journals/personal_recovery_rollback_journal_store.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/profile/remote_binding/personal_remote_binding_evidence_store.h"
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"
#include "quillvane/services/recovery/personal_recovery_completion_service.h"
#include "quillvane/services/recovery/personal_recovery_forward_engine.h"
#include "quillvane/services/recovery/personal_recovery_local_history_adopter.h"
#include "quillvane/services/recovery/personal_recovery_local_only_completion_service.h"
#include "quillvane/services/recovery/personal_recovery_team_grant_service.h"
#include "quillvane/services/recovery/personal_resolved_history_artifact_store.h"
#include "quillvane/synchronization/synchronization_governor.h"

namespace qv {
namespace completion_registration_detail {

using Hold = recovery_hold::LocalRecoveryPendingStateStore;

// The journal store the guards ask, else one of the profile's own.
std::shared_ptr<journals::PersonalRecoveryCompletionJournalStore> completionJournals(
    const SessionServicesContext& context) {
  ServiceContainer& container = *context.container;
  if (container.isRegistered<journals::PersonalRecoveryCompletionJournalStore>()) {
    return container.resolve<journals::PersonalRecoveryCompletionJournalStore>();
  }
  return std::make_shared<journals::PersonalRecoveryCompletionJournalStore>(context.profileId, context.sessionStorage);
}

class RemoteAbsenceCheck {
 public:
  explicit RemoteAbsenceCheck(std::shared_ptr<QuillvaneApiService> api) : api_(std::move(api)) {}
  Task<bool> operator()() const {
    return recovery::PersonalRecoveryLocalOnlyCompletionService::proveAuthenticatedRemoteAbsence(api_);
  }

 private:
  std::shared_ptr<QuillvaneApiService> api_;
};

void registerServerCompletion(const SessionServicesContext& context) {
  ServiceContainer& container = *context.container;
  const bool hasPrincipal = context.canonicalPrincipalId && !context.canonicalPrincipalId->empty();
  if (!hasPrincipal || !context.sessionStorage || !context.database || !container.isRegistered<Hold>() ||
      !container.isRegistered<recovery::PersonalRecoveryForwardEngine>() ||
      !container.isRegistered<recovery::PersonalResolvedHistoryArtifactStore>() ||
      !container.isRegistered<recovery::LocalRecoverySourceBackupService>() ||
      !container.isRegistered<QuillvaneApiService>() || !container.isRegistered<KeyWrapRemoteService>() ||
      !container.isRegistered<keys::EpochKeyManager>() || !container.isRegistered<SynchronizationBloc>() ||
      !container.isRegistered<SynchronizationGovernor>()) {
    return;
  }
  auto hold = container.resolve<Hold>();
  auto keyManager = container.resolve<keys::EpochKeyManager>();
  recovery::PersonalRecoveryCompletionCollaborators with;
  with.profileId = context.profileId;
  with.canonicalPrincipalId = *context.canonicalPrincipalId;
  with.database = context.database;
  with.api = container.resolve<QuillvaneApiService>();
  with.engine = container.resolve<recovery::PersonalRecoveryForwardEngine>();
  with.adopter = std::make_shared<recovery::PersonalRecoveryLocalHistoryAdopter>(context.database);
  with.teamGrants = std::make_shared<recovery::PersonalRecoveryTeamGrantService>(
      keyManager, container.resolve<KeyWrapRemoteService>(), hold);
  with.journals = completionJournals(context);
  with.holdStore = hold;
  with.sourceBackup = container.resolve<recovery::LocalRecoverySourceBackupService>();
  with.artifacts = container.resolve<recovery::PersonalResolvedHistoryArtifactStore>();
  with.keyManager = keyManager;
  with.settings = container.resolve<SynchronizationBloc>();
  with.sync = recovery::PersonalRecoveryCompletionSyncOwner::of(container.resolve<SynchronizationGovernor>());
  container.registerInstance<recovery::PersonalRecoveryCompletionOrchestrator>(
      std::make_shared<recovery::PersonalRecoveryCompletionService>(std::move(with)));
}

void registerLocalOnlyCompletion(const SessionServicesContext& context) {
  ServiceContainer& container = *context.container;
  if (!context.sessionStorage || !context.database || !container.isRegistered<Hold>() ||
      !container.isRegistered<journals::PersonalRecoveryRollbackJournalStore>() ||
      !container.isRegistered<PersonalRemoteBindingEvidenceStore>() ||
      !container.isRegistered<recovery::LocalRecoverySourceBackupService>() ||
      !container.isRegistered<recovery::PersonalResolvedHistoryArtifactStore>() ||
      !container.isRegistered<keys::EpochKeyManager>() || !container.isRegistered<SynchronizationBloc>() ||
      !Di::find<PreferenceStore>()) {
    return;
  }
  recovery::PersonalRecoveryLocalOnlyCompletionCollaborators with;
  with.profileId = context.profileId;
  if (context.canonicalPrincipalId && !context.canonicalPrincipalId->empty()) {
    with.canonicalPrincipalId = *context.canonicalPrincipalId;
  }
  with.database = context.database;
  with.holdStore = container.resolve<Hold>();
  with.evidence = container.resolve<PersonalRemoteBindingEvidenceStore>();
  with.journals = completionJournals(context);
  with.sourceBackup = container.resolve<recovery::LocalRecoverySourceBackupService>();
  with.artifacts = container.resolve<recovery::PersonalResolvedHistoryArtifactStore>();
  with.keyManager = container.resolve<keys::EpochKeyManager>();
  with.settings = container.resolve<SynchronizationBloc>();
  with.preferences = Di::find<PreferenceStore>();
  if (context.authenticated && with.canonicalPrincipalId && container.isRegistered<QuillvaneApiService>()) {
    with.proveRemoteAbsence = RemoteAbsenceCheck(container.resolve<QuillvaneApiService>());
  }
  container.registerInstance<recovery::PersonalRecoveryLocalOnlyCompletion>(
      std::make_shared<recovery::PersonalRecoveryLocalOnlyCompletionService>(std::move(with)));
}

}  // namespace completion_registration_detail

void registerPersonalRecoveryCompletion(const SessionServicesContext& context) {
  completion_registration_detail::registerServerCompletion(context);
  completion_registration_detail::registerLocalOnlyCompletion(context);
}

}  // namespace qv
