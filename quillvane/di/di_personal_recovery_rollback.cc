#include "quillvane/di/di_personal_recovery_rollback.h"

#include <memory>
#include <utility>

#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/di/di_registrations.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/profile/journals/personal_recovery_rollback_journal_store.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/recovery/local_recovery_candidate_backup_service.h"
#include "quillvane/services/recovery/personal_recovery_history_comparison_service.h"
#include "quillvane/services/recovery/personal_recovery_inspection_client.h"
#include "quillvane/services/recovery/personal_recovery_local_history_adopter.h"
#include "quillvane/services/recovery/personal_recovery_local_only_completion.h"
#include "quillvane/services/recovery/personal_recovery_operation_orchestrator.h"
#include "quillvane/services/recovery/personal_recovery_rollback_flow.h"
#include "quillvane/services/runtime/personal_authority_lifecycle.h"
#include "quillvane/synchronization/synchronization_governor.h"

namespace qv {
namespace {

using recovery::PersonalRecoveryRollbackObservation;

Task<PersonalRecoveryRollbackObservation> observe(std::shared_ptr<recovery::PersonalRecoveryInspectionClient> client) {
  const recovery::PersonalRecoveryComparison comparison = co_await client->inspectAndCompare();
  co_return PersonalRecoveryRollbackObservation::of(comparison.snapshot());
}

class Observe {
 public:
  explicit Observe(std::shared_ptr<recovery::PersonalRecoveryInspectionClient> client) : client_(std::move(client)) {}
  Task<PersonalRecoveryRollbackObservation> operator()() const { return observe(client_); }

 private:
  std::shared_ptr<recovery::PersonalRecoveryInspectionClient> client_;
};

Task<void> restage(std::shared_ptr<recovery::PersonalRecoveryOperationOrchestrator> staging) {
  co_await staging->stageExistingCandidateForRollback();
}

class Restage {
 public:
  explicit Restage(std::shared_ptr<recovery::PersonalRecoveryOperationOrchestrator> staging)
      : staging_(std::move(staging)) {}
  Task<void> operator()() const { return restage(staging_); }

 private:
  std::shared_ptr<recovery::PersonalRecoveryOperationOrchestrator> staging_;
};

Task<bool> eligible(std::weak_ptr<recovery::PersonalRecoveryLocalOnlyCompletion> completion) {
  auto held = completion.lock();
  if (!held) co_return false;
  const bool answer = co_await held->isEligible();
  co_return answer;
}

class Eligible {
 public:
  explicit Eligible(std::weak_ptr<recovery::PersonalRecoveryLocalOnlyCompletion> completion)
      : completion_(std::move(completion)) {}
  Task<bool> operator()() const { return eligible(completion_); }

 private:
  std::weak_ptr<recovery::PersonalRecoveryLocalOnlyCompletion> completion_;
};

// The settings holder and the governor, held weakly: the session owns them.
class SyncOver {
 public:
  SyncOver(std::weak_ptr<SynchronizationBloc> settings, std::weak_ptr<SynchronizationGovernor> governor,
           std::weak_ptr<PersonalAuthorityReconstructionLifecycle> authority)
      : settings_(std::move(settings)), governor_(std::move(governor)), authority_(std::move(authority)) {}

  // The start-up authority check ran while the recovery was pending and
  // still reports it; the sync settings refuse until it is checked again.
  Task<void> recheckAuthority() const {
    auto held = authority_.lock();
    if (held) co_await held->run();
  }

  std::shared_ptr<SynchronizationBloc> settings() const {
    auto held = settings_.lock();
    if (!held) throw std::runtime_error("Sync settings are unavailable.");
    return held;
  }
  std::shared_ptr<SynchronizationGovernor> governor() const {
    auto held = governor_.lock();
    if (!held) throw std::runtime_error("The sync coordinator is unavailable.");
    return held;
  }

 private:
  std::weak_ptr<SynchronizationBloc> settings_;
  std::weak_ptr<SynchronizationGovernor> governor_;
  std::weak_ptr<PersonalAuthorityReconstructionLifecycle> authority_;
};

Task<void> leaveDisabled(SyncOver sync) {
  co_await sync.recheckAuthority();
  co_await sync.settings()->leaveSyncDisabledAfterRecovery();
}
Task<void> restoreHttp(SyncOver sync, std::string node, std::string scope, std::optional<std::string> rebaseline) {
  co_await sync.recheckAuthority();
  co_await sync.settings()->restoreHttpAfterRecovery(std::move(node), std::move(scope), std::move(rebaseline));
}
Task<void> suspendHttp(SyncOver sync) { co_await sync.settings()->suspendHttpSync(); }
Task<std::string> scopeId(SyncOver sync) {
  std::string scope = co_await sync.governor()->recoveryPersonalSyncScopeId();
  co_return scope;
}
Task<void> verifiedPass(SyncOver sync, std::string scope) {
  co_await sync.governor()->verifiedRecoveryNetworkSync(std::move(scope));
}
Task<void> startSync(SyncOver sync) { co_await sync.governor()->start(); }
Task<void> stopSync(SyncOver sync) { co_await sync.governor()->stop(); }

recovery::PersonalRecoveryRollbackSyncControl syncControlOver(const SyncOver& sync) {
  recovery::PersonalRecoveryRollbackSyncControl control;
  control.leaveSyncDisabledAfterRecovery = [sync] { return leaveDisabled(sync); };
  control.restoreHttpAfterRecovery = [sync](std::string node, std::string scope,
                                            std::optional<std::string> rebaseline) {
    return restoreHttp(sync, std::move(node), std::move(scope), std::move(rebaseline));
  };
  control.suspendHttpSync = [sync] { return suspendHttp(sync); };
  control.recoveryPersonalSyncScopeId = [sync] { return scopeId(sync); };
  control.verifiedRecoveryNetworkSync = [sync](std::string scope) { return verifiedPass(sync, std::move(scope)); };
  control.start = [sync] { return startSync(sync); };
  control.stop = [sync] { return stopSync(sync); };
  return control;
}

}  // namespace

void registerPersonalRecoveryRollbackOrchestrator(const SessionServicesContext& context) {
  ServiceContainer& container = *context.container;
  const bool hasPrincipal = context.canonicalPrincipalId && !context.canonicalPrincipalId->empty();
  if (!hasPrincipal || !context.database || context.profileId.empty() ||
      !container.isRegistered<recovery::PersonalRecoveryHistoryComparisonService>() ||
      !container.isRegistered<recovery_hold::LocalRecoveryPendingStateStore>() ||
      !container.isRegistered<journals::PersonalRecoveryRollbackJournalStore>() ||
      !container.isRegistered<recovery::PersonalRecoveryRollbackArtifactStore>() ||
      !container.isRegistered<recovery::LocalRecoveryCandidateBackupService>() ||
      !container.isRegistered<keys::EpochKeyManager>() || !container.isRegistered<QuillvaneApiService>() ||
      !container.isRegistered<SynchronizationBloc>() || !container.isRegistered<SynchronizationGovernor>() ||
      !container.isRegistered<recovery::PersonalRecoveryLocalOnlyCompletion>()) {
    return;
  }
  recovery::PersonalRecoveryRollbackCollaborators with;
  with.profileId = context.profileId;
  with.canonicalPrincipalId = *context.canonicalPrincipalId;
  with.database = context.database;
  with.holdStore = container.resolve<recovery_hold::LocalRecoveryPendingStateStore>();
  with.journal = container.resolve<journals::PersonalRecoveryRollbackJournalStore>();
  with.comparison = container.resolve<recovery::PersonalRecoveryHistoryComparisonService>();
  with.artifacts = container.resolve<recovery::PersonalRecoveryRollbackArtifactStore>();
  with.candidateBackup = container.resolve<recovery::LocalRecoveryCandidateBackupService>();
  with.adopter = std::make_shared<recovery::PersonalRecoveryLocalHistoryAdopter>(context.database);
  with.keyManager = container.resolve<keys::EpochKeyManager>();
  with.api = container.resolve<QuillvaneApiService>();
  std::shared_ptr<PersonalAuthorityReconstructionLifecycle> authority;
  if (container.isRegistered<PersonalAuthorityReconstructionLifecycle>()) {
    authority = container.resolve<PersonalAuthorityReconstructionLifecycle>();
  }
  with.sync = syncControlOver(
      SyncOver(container.resolve<SynchronizationBloc>(), container.resolve<SynchronizationGovernor>(), authority));
  with.localOnlyEligible = Eligible(container.resolve<recovery::PersonalRecoveryLocalOnlyCompletion>());
  if (context.authenticated && container.isRegistered<recovery::PersonalRecoveryInspectionClient>() &&
      container.isRegistered<recovery::PersonalRecoveryOperationOrchestrator>()) {
    with.inspectServer = Observe(container.resolve<recovery::PersonalRecoveryInspectionClient>());
    with.stageForRollback = Restage(container.resolve<recovery::PersonalRecoveryOperationOrchestrator>());
  }
  container.registerInstance<recovery::PersonalRecoveryRollbackOrchestrator>(
      std::make_shared<recovery::PersonalRecoveryRollbackFlow>(std::move(with)));
}

}  // namespace qv
