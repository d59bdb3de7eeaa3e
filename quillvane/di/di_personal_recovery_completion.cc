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
#include "quillvane/services/runtime/personal_authority_lifecycle.h"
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

Task<void> leaveDisabled(std::shared_ptr<SynchronizationBloc> settings, std::function<Task<void>()> before) {
  if (before) co_await before();
  co_await settings->leaveSyncDisabledAfterRecovery();
}
Task<void> restoreHttp(std::shared_ptr<SynchronizationBloc> settings, std::function<Task<void>()> before,
                       std::string nodeId, std::string scopeId, std::optional<std::string> rebaseline) {
  if (before) co_await before();
  co_await settings->restoreHttpAfterRecovery(std::move(nodeId), std::move(scopeId), std::move(rebaseline));
}

// The start-up authority check ran while the recovery was pending and keeps
// reporting it once the hold is cleared; the sync settings refuse until it
// is checked again. Any other verdict stands as it is.
Task<void> recheckAuthorityAfterHold(ServiceContainer* container) {
  if (!container->isRegistered<PersonalAuthorityReconstructionLifecycle>()) co_return;
  std::shared_ptr<PersonalAuthorityReconstructionLifecycle> lifecycle =
      container->resolve<PersonalAuthorityReconstructionLifecycle>();
  if (lifecycle->status().state != PersonalAuthorityState::recoveryInProgress) co_return;
  co_await lifecycle->run();
}
Task<void> suspendHttp(std::shared_ptr<SynchronizationBloc> settings) { co_await settings->suspendHttpSync(); }
Task<void> clearFolder(std::shared_ptr<SynchronizationBloc> settings) { co_await settings->clearSyncPath(); }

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
  ServiceContainer* session = context.container;
  with.settings = recoverySyncSettingsOver(container.resolve<SynchronizationBloc>(),
                                           [session] { return recheckAuthorityAfterHold(session); });
  with.sync = recovery::PersonalRecoveryCompletionSyncOwner::of(container.resolve<SynchronizationGovernor>());
  with.logger = context.logger;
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
  with.leaveSyncDisabled = recoverySyncSettingsOver(container.resolve<SynchronizationBloc>()).leaveSyncDisabled;
  with.preferences = Di::find<PreferenceStore>();
  if (context.authenticated && with.canonicalPrincipalId && container.isRegistered<QuillvaneApiService>()) {
    with.proveRemoteAbsence = RemoteAbsenceCheck(container.resolve<QuillvaneApiService>());
  }
  container.registerInstance<recovery::PersonalRecoveryLocalOnlyCompletion>(
      std::make_shared<recovery::PersonalRecoveryLocalOnlyCompletionService>(std::move(with)));
}

}  // namespace completion_registration_detail

recovery::PersonalRecoverySyncSettings recoverySyncSettingsOver(std::shared_ptr<SynchronizationBloc> settings,
                                                                std::function<Task<void>()> beforeRestore) {
  using namespace completion_registration_detail;
  recovery::PersonalRecoverySyncSettings with;
  with.leaveSyncDisabled = [settings, beforeRestore] { return leaveDisabled(settings, beforeRestore); };
  with.restoreHttp = [settings, beforeRestore](std::string nodeId, std::string scopeId,
                                               std::optional<std::string> rebaseline) {
    return restoreHttp(settings, beforeRestore, std::move(nodeId), std::move(scopeId), std::move(rebaseline));
  };
  with.suspendHttp = [settings] { return suspendHttp(settings); };
  with.clearFolder = [settings] { return clearFolder(settings); };
  return with;
}

void registerPersonalRecoveryCompletion(const SessionServicesContext& context) {
  completion_registration_detail::registerServerCompletion(context);
  completion_registration_detail::registerLocalOnlyCompletion(context);
}

}  // namespace qv
