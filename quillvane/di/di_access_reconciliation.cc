#include "quillvane/di/di_access_reconciliation.h"

#include <exception>
#include <optional>
#include <string>

#include "quillvane/di/di_session.h"
#include "quillvane/services/access/personal_access_reconciliation_coordinator.h"
#include "quillvane/services/access/personal_access_reconciliation_gate.h"
#include "quillvane/services/access/personal_data_access_state_client.h"
#include "quillvane/services/access/personal_reconciliation_databases.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/epochs/protection/epoch_reencryption_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/profile/journals/personal_access_reconciliation_journal.h"
#include "quillvane/services/runtime/personal_authority_lifecycle.h"

namespace qv {

namespace {

using access::PersonalAccessReconciliationGate;

std::shared_ptr<PersonalAuthorityReconstructionLifecycle> reconciliationLifecycleIn(ServiceContainer* container) {
  if (!container->isRegistered<PersonalAuthorityReconstructionLifecycle>()) return nullptr;
  return container->resolve<PersonalAuthorityReconstructionLifecycle>();
}

std::optional<std::string> reconciliationPrincipalOf(const SessionServicesContext& context) {
  if (!context.canonicalPrincipalId) return std::nullopt;
  std::string text = *context.canonicalPrincipalId;
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  return text;
}

template <class T>
std::shared_ptr<T> registeredOrNull(ServiceContainer* container) {
  return container->isRegistered<T>() ? container->resolve<T>() : nullptr;
}

}  // namespace

void registerReconciliationGate(const SessionServicesContext& context) {
  const std::optional<std::string> principal = reconciliationPrincipalOf(context);
  if (!principal || !context.sessionStorage) return;
  auto journals = std::make_shared<journals::PersonalAccessReconciliationJournalStore>(context.profileId, *principal,
                                                                                      context.sessionStorage);
  ServiceContainer* container = context.container;
  // Offline the inspection cannot reach the server; where the start-up gate
  // still trusts the local read cache, local work goes on.
  PersonalAccessReconciliationGate::OfflineLocalWrites offline = [container] {
    auto lifecycle = reconciliationLifecycleIn(container);
    if (!lifecycle) return false;
    const PersonalAuthorityStatus status = lifecycle->status();
    return status.needsAttention() && status.allowsLocalReadCache();
  };
  auto gate = std::make_shared<PersonalAccessReconciliationGate>(journals, std::move(offline));
  if (!context.authenticated) gate->markInspectionComplete();
  container->registerInstance(journals);
  container->registerInstance(gate);
}

std::shared_ptr<PersonalAccessReconciliationGate> reconciliationGateOf(const SessionServicesContext& context) {
  return registeredOrNull<PersonalAccessReconciliationGate>(context.container);
}

Task<void> registerReconciliationCoordinator(const SessionServicesContext& context) {
  ServiceContainer* container = context.container;
  auto gate = reconciliationGateOf(context);
  auto journals = registeredOrNull<journals::PersonalAccessReconciliationJournalStore>(container);
  auto databases = registeredOrNull<access::PersonalReconciliationDatabases>(container);
  auto keyManager = registeredOrNull<keys::EpochKeyManager>(container);
  auto remote = registeredOrNull<KeyWrapRemoteService>(container);
  auto api = registeredOrNull<QuillvaneApiService>(container);
  auto privacy = registeredOrNull<epochs::EpochPrivacyService>(container);
  if (!context.authenticated || !gate || !journals || !databases || !keyManager || !remote || !api || !privacy) {
    co_return;
  }
  epochs::EpochReencryptionCollaborators reencryptionWith;
  reencryptionWith.database = context.database;
  reencryptionWith.keyManager = keyManager;
  reencryptionWith.log = context.logger;
  reencryptionWith.personalMutationGuard = personalMutationGuardOf(context);
  reencryptionWith.privacyService = privacy;
  reencryptionWith.batchDelay = Duration(0);
  reencryptionWith.clock = &DiSession::clock();

  access::PersonalAccessReconciliationCollaborators with;
  with.canonicalPrincipalId = journals->canonicalPrincipalId();
  with.databases = databases;
  with.keyManager = keyManager;
  with.remote = remote;
  with.dataAccess = std::make_shared<PersonalDataAccessStateClient>(api, journals->canonicalPrincipalId());
  with.journals = journals;
  with.gate = gate;
  with.reencryption = std::make_shared<epochs::EpochReencryptionService>(std::move(reencryptionWith));
  auto coordinator = std::make_shared<access::PersonalAccessReconciliationCoordinator>(std::move(with));
  container->registerInstance(coordinator);
  std::weak_ptr<access::PersonalAccessReconciliationCoordinator> weak = coordinator;
  gate->bindInspection([weak]() -> Task<void> {
    auto held = weak.lock();
    if (!held) co_return;
    co_await held->inspectAndPlan();
  });
  if (!personalAuthorityPasses(reconciliationLifecycleIn(container).get())) co_return;
  std::exception_ptr failure;
  std::optional<journals::PersonalAccessReconciliationJournal> plan;
  try {
    plan = co_await coordinator->inspectAndPlan();
  } catch (...) {
    failure = std::current_exception();
  }
  // Counts only: the plan's ids stay out of the log.
  if (plan && plan->phase() != journals::PersonalAccessReconciliationPhase::completed && context.logger) {
    context.logger->info("[PERSONAL ACCESS RECONCILIATION] Reprotection planned: epochs=" +
                         std::to_string(plan->fields().epochIds.size()) +
                         " keys=" + std::to_string(plan->fields().sourceDekIds.size()));
  }
  if (failure && context.logger) {
    context.logger->warning("[PERSONAL ACCESS RECONCILIATION] Inspection remains blocked: " +
                            personalDataAccessDiagnosticForLog(failure));
  }
}

}  // namespace qv
