// The pending-recovery notice's services as the current session's container
// holds them: a panel is offered only where its service is registered.
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/di/di.h"
#include "quillvane/screens/recovery/local_only_completion_panel.h"
#include "quillvane/screens/recovery/local_recovery_pending_notice.h"
#include "quillvane/screens/recovery/personal_recovery_completion_panel.h"
#include "quillvane/screens/recovery/personal_recovery_history_resolution_panel.h"
#include "quillvane/screens/recovery/personal_identity_ownership_mutation_panel.h"
#include "quillvane/screens/recovery/personal_recovery_candidate_resolution_panel.h"
#include "quillvane/screens/recovery/personal_recovery_inspection_panel.h"
#include "quillvane/screens/recovery/personal_recovery_rollback_panel.h"
#include "quillvane/screens/recovery/server_completion_resume_panel.h"
#include "quillvane/services/recovery/personal_identity_ownership_mutation_coordinator.h"
#include "quillvane/services/recovery/personal_recovery_operation_orchestrator.h"

namespace qv::recovery_screens {

namespace pending_notice_session_detail {

PersonalRecoveryInspectionPanelServices inspectionServicesOf(
    std::shared_ptr<recovery::PersonalRecoveryInspectionClient> client,
    std::shared_ptr<recovery::PersonalRecoveryOperationOrchestrator> orchestrator) {
  PersonalRecoveryInspectionPanelServices services;
  services.inspect = [client]() -> Task<recovery::PersonalRecoveryComparison> {
    Task<recovery::PersonalRecoveryComparison> inspecting = client->inspectAndCompare();
    co_return co_await std::move(inspecting);
  };
  if (orchestrator) {
    services.stageExistingCandidate = [orchestrator]() -> Task<recovery::PersonalRecoveryOperationStatus> {
      Task<recovery::PersonalRecoveryOperationStatus> staging = orchestrator->stageExistingCandidate();
      co_return co_await std::move(staging);
    };
  }
  if (Di::find<recovery::PersonalRecoveryHistoryResolutionController>()) {
    services.historyResolutionPanel = [] {
      PersonalRecoveryHistoryResolutionPanelServices history;
      history.controller = [] { return Di::find<recovery::PersonalRecoveryHistoryResolutionController>(); };
      if (Di::find<recovery::PersonalRecoveryCompletionOrchestrator>()) {
        history.completionPanel = [] {
          return std::make_unique<PersonalRecoveryCompletionPanel>(
              [] { return Di::find<recovery::PersonalRecoveryCompletionOrchestrator>(); });
        };
      }
      return std::make_unique<PersonalRecoveryHistoryResolutionPanel>(std::move(history));
    };
  }
  return services;
}

template <class Service>
CompletionJournalReader journalReaderOf(std::shared_ptr<Service> service) {
  return [service]() -> Task<std::optional<journals::PersonalRecoveryCompletionJournal>> {
    Task<std::optional<journals::PersonalRecoveryCompletionJournal>> reading = service->readCompletionJournal();
    co_return co_await std::move(reading);
  };
}

}  // namespace pending_notice_session_detail

using pending_notice_session_detail::inspectionServicesOf;
using pending_notice_session_detail::journalReaderOf;

PersonalRecoveryCompletionOutcomeServices sessionCompletionOutcomeServices() {
  PersonalRecoveryCompletionOutcomeServices services;
  auto localOnly = Di::find<recovery::PersonalRecoveryLocalOnlyCompletion>();
  if (auto orchestrator = Di::find<recovery::PersonalRecoveryCompletionOrchestrator>()) {
    services.readCompletionJournal = journalReaderOf(orchestrator);
    services.serverCompletionPanel = [] {
      return std::make_unique<PersonalRecoveryCompletionPanel>(
          [] { return Di::find<recovery::PersonalRecoveryCompletionOrchestrator>(); });
    };
  } else if (localOnly) {
    services.readCompletionJournal = journalReaderOf(localOnly);
  }
  if (localOnly) {
    services.localOnlyCompletionPanel = [localOnly] { return std::make_unique<LocalOnlyCompletionPanel>(localOnly); };
  }
  return services;
}

ServerCompletionResumeServices sessionServerCompletionResumeServices() {
  ServerCompletionResumeServices services;
  auto orchestrator = Di::find<recovery::PersonalRecoveryCompletionOrchestrator>();
  if (!orchestrator) return services;
  services.readCompletionJournal = journalReaderOf(orchestrator);
  services.completionPanel = [] {
    return std::make_unique<PersonalRecoveryCompletionPanel>(
        [] { return Di::find<recovery::PersonalRecoveryCompletionOrchestrator>(); });
  };
  return services;
}

LocalRecoveryPendingNoticeServices sessionLocalRecoveryPendingNoticeServices() {
  LocalRecoveryPendingNoticeServices services;
  std::shared_ptr<SynchronizationBloc> bloc = Di::find<SynchronizationBloc>();
  if (!bloc) return services;
  services.inspectHold = [bloc]() -> Task<recovery_hold::LocalRecoveryPendingInspection> {
    Task<recovery_hold::LocalRecoveryPendingInspection> inspecting = bloc->inspectRecoveryPendingState();
    co_return co_await std::move(inspecting);
  };
  services.rollbackResume.inspectHold = services.inspectHold;
  if (auto rollback = Di::find<recovery::PersonalRecoveryRollbackOrchestrator>()) {
    services.rollbackResume.orchestrator = rollback;
    services.rollbackPanel = [rollback] { return std::make_unique<PersonalRecoveryRollbackPanel>(rollback); };
  }
  if (auto client = Di::find<recovery::PersonalRecoveryInspectionClient>()) {
    auto orchestrator = Di::find<recovery::PersonalRecoveryOperationOrchestrator>();
    services.inspectionPanel = [client, orchestrator] {
      return std::make_unique<PersonalRecoveryInspectionPanel>(inspectionServicesOf(client, orchestrator));
    };
  }
  auto preflight = Di::find<recovery::PersonalIdentityOwnershipPreflightClient>();
  auto repair = Di::find<recovery::PersonalIdentityOwnershipMutationCoordinator>();
  if (preflight && repair) {
    services.identityRepairPanel = [preflight, repair] {
      return std::make_unique<PersonalIdentityOwnershipMutationPanel>(identityRepairServicesOf(preflight, repair));
    };
  }
  if (auto candidates = Di::find<recovery::PersonalRecoveryCandidateResolutionCoordinator>()) {
    services.candidateResolutionPanel = [candidates] {
      return std::make_unique<PersonalRecoveryCandidateResolutionPanel>(candidates);
    };
  }
  if (auto completion = Di::find<recovery::PersonalRecoveryLocalOnlyCompletion>()) {
    services.localOnlyCompletionPanel = [completion] { return std::make_unique<LocalOnlyCompletionPanel>(completion); };
  }
  if (Di::find<recovery::PersonalRecoveryCompletionOrchestrator>()) {
    services.serverCompletionResumePanel = [] { return std::make_unique<ServerCompletionResumePanel>(); };
  }
  services.completionOutcome = sessionCompletionOutcomeServices();
  return services;
}

}  // namespace qv::recovery_screens
