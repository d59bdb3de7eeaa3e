#include "quillvane/di/di_registrations.h"

#include <string_view>

#include "base/async/detach.h"
#include "base/http/http_client.h"
#include "base/text/type_name.h"
#include "quillvane/screens/encryption_settings/data_access_dialogs.h"
#include "quillvane/screens/encryption_settings/encryption_settings_actions.h"
#include "quillvane/screens/encryption_settings/encryption_settings_access_methods.h"
#include "quillvane/screens/encryption_settings/resume_personal_setup.h"
#include "quillvane/services/access/personal_access_setup_resume_operation.h"
#include "quillvane/bloc/api_bloc.h"
#include "quillvane/bloc/di_account_session.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/bloc/synchronization_guards.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/bloc/user_bloc.h"
#include "quillvane/di/di.h"
#include "quillvane/di/di_access_reconciliation.h"
#include "quillvane/di/di_jira.h"
#include "quillvane/di/di_personal_recovery_inspection.h"
#include "quillvane/di/di_personal_recovery_mutation_clients.h"
#include "quillvane/di/di_personal_recovery_candidates.h"
#include "quillvane/di/di_personal_recovery_forward.h"
#include "quillvane/di/di_personal_recovery_completion.h"
#include "quillvane/di/di_personal_recovery_resolution.h"
#include "quillvane/di/di_multica.h"
#include "quillvane/integrations/integration_data_repository.h"
#include "quillvane/integrations/integration_service.h"
#include "quillvane/di/di_session.h"
#include "quillvane/di/di_personal_recovery_rollback.h"
#include "quillvane/di/di_sync_governor.h"
#include "quillvane/services/access/personal_access_method_manager.h"
#include "quillvane/services/access/personal_access_reconciliation_gate.h"
#include "quillvane/services/access/personal_data_access_state_client.h"
#include "quillvane/services/access/personal_access_setup_staging_coordinator.h"
#include "quillvane/services/access/personal_authority_gate.h"
#include "quillvane/services/access/personal_dek_activation_coordinator.h"
#include "quillvane/services/runtime/personal_authority_lifecycle.h"
#include "quillvane/services/runtime/session_guard.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/api/project_resolution_service.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/identity/system_user_identity_service.h"
#include "quillvane/services/epochs/epoch_worklog_privacy_service.h"
#include "quillvane/services/epochs/protection/epoch_migration_service.h"
#include "quillvane/services/epochs/protection/epoch_project_key_backfill_service.h"
#include "quillvane/services/epochs/protection/epoch_reencryption_service.h"
#include "quillvane/services/epochs/protection/legacy_orphaned_dek_repair_service.h"
#include "quillvane/services/epochs/protection/protection_maintenance.h"
#include "quillvane/services/epochs/reencryption/historical_reencryption_background_runner.h"
#include "quillvane/services/epochs/reencryption/historical_reencryption_orchestrator.h"
#include "quillvane/services/epochs/reencryption/historical_reencryption_ticket_client.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/prefetch/dek_prefetch_service.h"
#include "quillvane/services/keys/provisioning/epoch_key_provisioning_service.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/keys/remote/remote_dek_wrap_callbacks.h"
#include "quillvane/services/navigation/route.h"
#include "quillvane/services/profile/journals/personal_recovery_rollback_journal_store.h"
#include "quillvane/services/profile/journals/personal_recovery_completion_journal_store.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane/services/authority/personal_source_authority_enrollment_coordinator.h"
#include "quillvane/services/authority/personal_umk_authority_lineage_coordinator.h"
#include "quillvane/services/access/desktop_access_orchestrator.h"
#include "quillvane/services/profile/journals/personal_possession_proof_journals.h"
#include "quillvane/services/access/personal_reconciliation_databases.h"
#include "quillvane/services/profile/remote_binding/personal_remote_binding_evidence_store.h"
#include "quillvane/services/profile/journals/personal_access_reconciliation_journal.h"
#include "quillvane/services/profile/journals/personal_access_setup_staging_journal.h"
#include "quillvane/services/profile/journals/personal_authority_reconstruction_journal.h"
#include "quillvane/services/profile/journals/personal_dek_activation_journal.h"
#include "quillvane/services/workspaces/workspace_metadata_service.h"
#include "quillvane/synchronization/synchronization_governor.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"

namespace qv {

namespace {

std::optional<std::string> trimmedNonEmpty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text->find_first_not_of(kBlank);
  if (first == std::string::npos) return std::nullopt;
  const auto last = text->find_last_not_of(kBlank);
  return text->substr(first, last - first + 1);
}

using recovery_hold::LocalRecoveryPendingStateStore;

// The session's hold, once registered beside the evidence store.
std::shared_ptr<LocalRecoveryPendingStateStore> recoveryHoldOf(const SessionServicesContext& context) {
  if (!context.container->isRegistered<LocalRecoveryPendingStateStore>()) return nullptr;
  return context.container->resolve<LocalRecoveryPendingStateStore>();
}

using journals::PersonalRecoveryRollbackJournalStore;

// The session's rollback journal, when the session has secure storage.
std::shared_ptr<PersonalRecoveryRollbackJournalStore> rollbackJournalOf(const SessionServicesContext& context) {
  if (!context.container->isRegistered<PersonalRecoveryRollbackJournalStore>()) return nullptr;
  return context.container->resolve<PersonalRecoveryRollbackJournalStore>();
}

std::shared_ptr<journals::PersonalRecoveryCompletionJournalStore> completionJournalOf(
    const SessionServicesContext& context) {
  if (!context.container->isRegistered<journals::PersonalRecoveryCompletionJournalStore>()) return nullptr;
  return context.container->resolve<journals::PersonalRecoveryCompletionJournalStore>();
}

// The session's authority gate, looked up at each check: the set-up
// registers it after the services whose guards ask it.
std::shared_ptr<PersonalAuthorityReconstructionLifecycle> authorityLifecycleIn(ServiceContainer* container) {
  if (!container->isRegistered<PersonalAuthorityReconstructionLifecycle>()) return nullptr;
  return container->resolve<PersonalAuthorityReconstructionLifecycle>();
}

Task<void> assertAuthorityAllowsSync(ServiceContainer* container) {
  if (auto lifecycle = authorityLifecycleIn(container)) co_await lifecycle->assertOrdinarySyncAllowed();
}

Task<void> assertAuthorityAllowsReadCache(ServiceContainer* container) {
  if (auto lifecycle = authorityLifecycleIn(container)) co_await lifecycle->assertLocalReadCacheAllowed();
}

// Private Epoch starts and edits: the real gate lets them through offline
// once it verified the authority on this device (a time tracker must track
// time offline); a stand-in lifecycle keeps the plain sync rule.
Task<void> assertAuthorityAllowsEpochWrites(ServiceContainer* container) {
  if (!container->isRegistered<PersonalAuthorityGate>()) {
    co_await assertAuthorityAllowsSync(container);
    co_return;
  }
  std::shared_ptr<PersonalAuthorityGate> gate = container->resolve<PersonalAuthorityGate>();
  co_await gate->assertPersonalMutationAllowed();
}

// The guard of every personal-data mutation: refused while the authority
// gate holds sync, then while a local recovery hold of any kind is stored,
// then while a recovery rollback is journaled and not completed (outside its
// own sync restore). The reconciliation gate joins it with its subsystem.
SessionCheck personalMutationGuard(const SessionServicesContext& context,
                                   SessionCheck authorityCheck = {}) {
  ServiceContainer* container = context.container;
  if (!authorityCheck) authorityCheck = [container] { return assertAuthorityAllowsSync(container); };
  return SessionGuard()
      .then(std::move(authorityCheck))
      .whenPresent(reconciliationGateOf(context),
                   [](access::PersonalAccessReconciliationGate& gate) { return gate.assertOrdinaryMutationAllowed(); })
      .whenPresent(recoveryHoldOf(context),
                   [](LocalRecoveryPendingStateStore& hold) { return hold.assertNoPendingRecovery(); })
      .whenPresent(rollbackJournalOf(context),
                   [](PersonalRecoveryRollbackJournalStore& rollback) {
                     return rollback.assertPersonalMutationAllowed();
                   })
      .whenPresent(completionJournalOf(context),
                   [](journals::PersonalRecoveryCompletionJournalStore& completion) {
                     return completion.assertPersonalMutationAllowed();
                   })
      .asCheck();
}

// The gate's read-cache rule and the hold, passed only by the completion's
// own local cleanup of the operation the hold still stands for: the gate
// reports that recovery in progress until its hold is cleared, and the
// cleanup must read the candidate keys to keep them.
Task<void> assertReadCacheOrOwnCleanup(std::shared_ptr<journals::PersonalRecoveryCompletionJournalStore> completion,
                                       std::shared_ptr<LocalRecoveryPendingStateStore> hold, SessionCheck ordinary) {
  if (completion && hold) {
    const std::optional<std::string> operationId = co_await completion->authorizedCleanupOperation();
    if (operationId) {
      const recovery_hold::LocalRecoveryPendingInspection inspection = co_await hold->inspect();
      const bool same = inspection.isValidPending() && inspection.state &&
                        recovery::lowerAsciiText(inspection.state->operationId) == recovery::lowerAsciiText(*operationId);
      if (same) co_return;
    }
  }
  co_await ordinary();
}

// The guard of the key manager's cached Personal data keys: the gate's read
// cache rule, then the hold (both passed by the completion's own cleanup),
// then the rollback journal.
SessionCheck personalDekReadCacheGuard(const SessionServicesContext& context) {
  ServiceContainer* container = context.container;
  const SessionCheck ordinary =
      SessionGuard()
          .then([container] { return assertAuthorityAllowsReadCache(container); })
          .whenPresent(recoveryHoldOf(context),
                       [](LocalRecoveryPendingStateStore& hold) { return hold.assertNoPendingRecovery(); })
          .asCheck();
  return SessionGuard()
      .then([completion = completionJournalOf(context), hold = recoveryHoldOf(context), ordinary] {
        return assertReadCacheOrOwnCleanup(completion, hold, ordinary);
      })
      .whenPresent(rollbackJournalOf(context),
                   [](PersonalRecoveryRollbackJournalStore& rollback) {
                     return rollback.assertPersonalMutationAllowed();
                   })
      .asCheck();
}

// Each session gets its own store, and with it its own restore capability
// key; without profile-scoped secure storage there is none.
void createRecoveryRollbackJournalStore(SessionServicesContext& context) {
  if (!context.sessionStorage) return;
  context.container->registerInstance(
      std::make_shared<PersonalRecoveryRollbackJournalStore>(context.profileId, context.sessionStorage));
}

// Registered before the guards that ask it: from the cleared hold until the
// first sync is verified it refuses Personal changes.
void createRecoveryCompletionJournalStore(SessionServicesContext& context) {
  if (!context.sessionStorage) return;
  context.container->registerInstance(
      std::make_shared<journals::PersonalRecoveryCompletionJournalStore>(context.profileId, context.sessionStorage));
}

// Row 2. The harness's transport when the host has one, else one client
// for the life of the service.
std::shared_ptr<QuillvaneApiService> registerApiService(SessionServicesContext& context) {
  QuillvaneApiServiceSettings settings;
  settings.authenticated = context.authenticated;
  settings.accountBaseUrl = context.configuration->backendAccountBaseUrl();
  settings.portalBaseUrl = context.configuration->backendPortalBaseUrl();
  settings.syncBaseUrl = context.configuration->backendSyncBaseUrl();
  ApiHttpSend send = Di::host().httpSend;
  if (!send) send = sendThrough(std::make_shared<HttpClient>());
  auto api = std::make_shared<QuillvaneApiService>(std::move(settings), context.sessionStorage, context.logger,
                                                   std::move(send), DiSession::clock());
  context.container->registerInstance(api);
  return api;
}

// The identity subsystem registers its factory when it joins the session.
SystemUserIdentityFactory identityFromContainer() {
  return [](std::shared_ptr<schema::Database> database,
            std::shared_ptr<AppLogger> log) -> std::shared_ptr<SystemUserIdentityService> {
    auto factory = Di::find<SystemUserIdentityFactory>();
    return factory ? (*factory)(std::move(database), std::move(log)) : nullptr;
  };
}

// Rows 1 to 9: integration foundation, backend client, Multica, the account
// state holders and the user record. Of the integration services only the
// Jira session (row 1) is in the application yet; the configuration service
// (row 9) is not.
Task<void> registerAccountAndIntegrationServices(SessionServicesContext& context) {
  co_await registerJiraFoundation(context);
  registerMulticaIntegration(context);
  context.container->registerInstance(std::make_shared<SystemUserIdentityFactory>(
      SystemUserIdentityServiceImpl::factory([] { return Di::find<PreferenceStore>(); })));
  auto api = registerApiService(context);
  registerIntegrationService(context);
  auto session = std::make_shared<DiAccountSession>();
  const auto boundPrincipal = canonicalPrincipalFor(context.registry, context.profileId, context.authenticated);
  auto userBloc = std::make_shared<UserBloc>(context.database, api, boundPrincipal, session, identityFromContainer(),
                                             context.logger);
  context.container->registerInstance(userBloc);
  std::optional<std::string> userCanonicalId;
  if (context.authenticated) {
    const schema::UserEntity user = co_await userBloc->getUser();
    userCanonicalId = user.authoritativeCanonicalId;
  }
  context.canonicalPrincipalId =
      canonicalPrincipalFor(context.registry, context.profileId, context.authenticated, userCanonicalId);
  context.container->registerInstance(std::make_shared<ApiBloc>(api, userBloc, session, context.logger));
}

// The set-up import check: staged keys come in only while the authority
// lifecycle is in set-up and the backend still names the same staged set-up.
std::function<Task<void>(std::string, std::string, std::string)> personalSetupImportGuard(std::string principal) {
  return [principal](std::string requestId, std::string umkKeyId, std::string dekId) -> Task<void> {
    auto lifecycle = Di::find<PersonalAuthorityReconstructionLifecycle>();
    if (!lifecycle || lifecycle->status().state != PersonalAuthorityState::setupInProgress) {
      throw crypto::StateError("Personal setup is no longer unfinished.");
    }
    auto api = Di::find<QuillvaneApiService>();
    if (!api) throw crypto::StateError("Personal setup changed before the staged keys were imported.");
    const PersonalDataAccessStateClient client(api, principal);
    const PersonalDataAccessObservation seen = co_await client.inspectObservation();
    const bool same = seen.state == PersonalDataAccessState::setupInProgress && seen.setupRequestId == requestId &&
                      seen.umkKeyId == umkKeyId && seen.dekId == dekId && seen.personalDekWrapId.has_value();
    if (!same) throw crypto::StateError("Personal setup changed before the staged keys were imported.");
  };
}

// Row 14: the guarded key manager. The hold guards its storage and read
// cache and binds the recovery's own key mutations to its operation; its
// latest inspection is the recovery generation of the personal key cache.
// The authority lifecycle, reconciliation gate and rollback journal are
// absent collaborators until their subsystems land.
// The personal source is available exactly when the session is signed in.
std::shared_ptr<keys::EpochKeyManager> createGuardedPersonalKeyServices(const SessionServicesContext& context) {
  keys::EpochKeyManagerOptions options;
  options.database = context.database;
  options.personalDekStorageGuard = personalMutationGuard(context);
  options.personalDekReadCacheGuard = personalDekReadCacheGuard(context);
  if (auto hold = recoveryHoldOf(context)) {
    const auto guards = recovery_hold::LocalRecoveryPendingMutationGuards::boundTo(hold);
    options.personalRecoverySourceDekGuard = guards.assertSourceDekMutationAllowed;
    options.personalRecoverySourceUmkGuard = guards.assertSourceUmkMutationAllowed;
    options.personalRecoveryCandidateUmkGuard = guards.assertCandidateUmkMutationAllowed;
    options.personalRecoveryCandidateStorageGuard = guards.assertCandidateDekMutationAllowed;
    auto generation = std::make_shared<std::string>(
        recovery_hold::recoveryGenerationText(recovery_hold::LocalRecoveryPendingInspection{}));
    hold->setInspectionObserver([generation](const recovery_hold::LocalRecoveryPendingInspection& inspection) {
      *generation = recovery_hold::recoveryGenerationText(inspection);
    });
    options.personalDekRecoveryGeneration = [generation] { return *generation; };
  }
  if (context.canonicalPrincipalId && !context.canonicalPrincipalId->empty()) {
    options.personalSetupImportGuard = personalSetupImportGuard(*context.canonicalPrincipalId);
  }
  options.personalDekSourceAvailable = [authenticated = context.authenticated] { return authenticated; };
  return std::make_shared<keys::EpochKeyManager>(context.sessionStorage, context.logger, std::move(options));
}

// A coroutine of its own: the caller's closure may be gone before it ends.
Task<std::vector<WorkspaceMetadata>> membershipsOf(std::weak_ptr<WorkspaceMetadataService> service,
                                                   bool forceRefresh) {
  auto held = service.lock();
  if (!held) co_return std::vector<WorkspaceMetadata>{};
  co_return co_await held->getWorkspaces(forceRefresh);
}

// The active-personal-DEK-id lookup of the migration and the repair: none
// without a current user id.
epochs::ActivePersonalDekIdLookup activePersonalDekIdLookup(std::weak_ptr<keys::EpochKeyManager> manager,
                                                           std::shared_ptr<KeyWrapRemoteService> remote) {
  return [manager, remote]() -> Task<std::optional<std::string>> {
    auto held = manager.lock();
    std::optional<std::string> userId;
    if (held) userId = co_await held->getCurrentUserId();
    if (!userId || userId->empty()) co_return std::nullopt;
    co_return co_await remote->fetchActivePersonalDekId(userId);
  };
}

// The set-up check before private Epochs are sealed, one rule for the Epoch
// store and the migration alike. A signed-in profile seals only once its
// personal access set-up is complete; a local profile has no account to set
// up (its keys never leave this device, and its first private write makes
// them), so it seals without the check.
SessionCheck personalAccessSetupCheck(const SessionServicesContext& context,
                                          const std::shared_ptr<keys::EpochKeyManager>& keyManager) {
  if (!context.authenticated) return SessionGuard().asCheck();
  return keyManager->assertPersonalAccessSetupCompleteCheck();
}

// A rollback journal that refuses personal changes (or cannot be read)
// leaves the background maintenance unstarted.
Task<void> startPersonalMaintenanceIfAllowed(std::shared_ptr<PersonalAuthorityReconstructionLifecycle> authority,
                                             std::shared_ptr<access::PersonalAccessReconciliationGate> reconciliation,
                                             std::shared_ptr<PersonalRecoveryRollbackJournalStore> rollback,
                                             std::shared_ptr<AppLogger> log,
                                             std::shared_ptr<epochs::EpochProjectKeyBackfillService> backfill,
                                             std::shared_ptr<keys::EpochKeyManager> keyManager,
                                             std::shared_ptr<epochs::EpochMigrationService> migration,
                                             std::function<bool()> isEncryptionEnabled) {
  if (!personalAuthorityPasses(authority.get())) {
    if (log) log->trace("[MIGRATION] Startup auto-resume skipped: " + authority->status().message);
    co_return;
  }
  if (reconciliation) {
    std::function<void(std::exception_ptr)> deferred = [log](std::exception_ptr refusal) {
      if (log) {
        log->warning("[PERSONAL ACCESS RECONCILIATION] Maintenance deferred: " +
                     personalDataAccessDiagnosticForLog(refusal));
      }
    };
    const bool allowed = co_await reconciliation->allowsBackgroundMaintenance(std::move(deferred));
    if (!allowed) co_return;
  }
  if (rollback) {
    std::string refusal;
    try {
      co_await rollback->assertPersonalMutationAllowed();
    } catch (const std::exception& error) {
      refusal = error.what();
    }
    if (!refusal.empty()) {
      if (log) log->trace("[MIGRATION] Startup auto-resume skipped: " + refusal);
      co_return;
    }
  }
  epochs::startPersonalMaintenance(std::move(backfill), std::move(keyManager), std::move(log), std::move(migration),
                                   std::move(isEncryptionEnabled));
}

// Row 22: the sync settings over the live preferences, the hold and the
// evidence, with the container's two guards. Steps whose services the
// session lacks are skipped; the authority lifecycle is looked up at each
// check, and until one is registered the HTTP guard refuses.
std::shared_ptr<SynchronizationBloc> createSynchronizationSettings(
    const SessionServicesContext& context, const std::shared_ptr<keys::EpochKeyManager>& keyManager,
    const std::shared_ptr<PersonalRemoteBindingEvidenceStore>& evidence) {
  ServiceContainer* container = context.container;
  AuthorityLifecycleLookup lifecycle = [container]() -> std::shared_ptr<PersonalAuthorityReconstructionLifecycle> {
    if (!container->isRegistered<PersonalAuthorityReconstructionLifecycle>()) return nullptr;
    return container->resolve<PersonalAuthorityReconstructionLifecycle>();
  };
  OrdinarySyncGuardSteps ordinary;
  ordinary.personalAccessSetupComplete = personalAccessSetupCheck(context, keyManager);
  ordinary.lifecycle = lifecycle;
  if (auto gate = reconciliationGateOf(context)) {
    ordinary.reconciliationAllowsMutation = [gate]() { return gate->assertOrdinaryMutationAllowed(); };
  }
  if (auto rollback = rollbackJournalOf(context)) {
    ordinary.rollbackAllowsPersonalMutation = [rollback]() { return rollback->assertPersonalMutationAllowed(); };
  }
  SynchronizationBlocCollaborators with;
  with.preferences = Di::find<PreferenceStore>();
  with.holdStore = recoveryHoldOf(context);
  with.evidenceStore = evidence;
  with.ordinarySyncGuard = composeOrdinarySyncGuard(std::move(ordinary));
  with.httpSyncGuard = composeHttpSyncGuard(context.authenticated, std::move(lifecycle));
  with.logger = context.logger;
  with.secureStorage = context.sessionStorage;
  return std::make_shared<SynchronizationBloc>(std::move(with));
}

// The migration of plaintext Epochs and the project-key backfill; in a
// signed-in session the backfill and the migration resume start at once,
// without being awaited, unless the rollback journal refuses. The hold
// defers them; the authority and reconciliation checks are not in the
// application yet.
void registerProtectionMaintenance(SessionServicesContext& context, const std::shared_ptr<KeyWrapRemoteService>& remote,
                                   const std::shared_ptr<keys::EpochKeyManager>& keyManager,
                                   const std::shared_ptr<epochs::EpochPrivacyService>& privacy,
                                   const std::shared_ptr<SynchronizationBloc>& synchronization) {
  epochs::EpochMigrationCollaborators migrationWith;
  if (context.authenticated) {
    migrationWith.activePersonalDekIdProvider = activePersonalDekIdLookup(keyManager, remote);
    migrationWith.activeWorkspaceDekIdProvider = [remote](std::string workspaceId) {
      return remote->fetchActiveWorkspaceDekId(std::move(workspaceId));
    };
  }
  migrationWith.database = context.database;
  migrationWith.keyManager = keyManager;
  migrationWith.log = context.logger;
  migrationWith.personalAccessSetupGuard = personalAccessSetupCheck(context, keyManager);
  migrationWith.personalMutationGuard = personalMutationGuard(context);
  migrationWith.privacyService = privacy;
  migrationWith.clock = &DiSession::clock();
  auto migration = std::make_shared<epochs::EpochMigrationService>(std::move(migrationWith));
  context.container->registerInstance(migration);

  auto backfillMemory =
      context.metaDatabase ? std::make_shared<epochs::ProjectKeyBackfillMemory>(context.metaDatabase) : nullptr;
  auto backfill = std::make_shared<epochs::EpochProjectKeyBackfillService>(epochs::EpochProjectKeyBackfillCollaborators{
      context.database, keyManager, privacy, personalMutationGuard(context), context.logger, backfillMemory});
  context.container->registerInstance(backfill);
  if (!context.authenticated) return;
  std::weak_ptr<SynchronizationBloc> sync = synchronization;
  std::function<void()> start = [authority = authorityLifecycleIn(context.container),
                                 reconciliation = reconciliationGateOf(context), rollback = rollbackJournalOf(context),
                                 log = context.logger, backfill, keyManager, migration, sync] {
    detach(startPersonalMaintenanceIfAllowed(authority, reconciliation, rollback, log, backfill, keyManager, migration,
                                             [sync] {
                                               auto held = sync.lock();
                                               return held && held->isEncryptionEnabled();
                                             }),
           [](std::exception_ptr) {});
  };
  // The reconciliation gate decides only after its first inspection, which
  // runs once the coordinator joins at the end of the stage.
  if (reconciliationGateOf(context)) {
    context.startPersonalMaintenance = std::move(start);
  } else {
    start();
  }
}

// The re-encryption service is registered; the orphaned-key repair over it
// goes to the session runtime, which runs it before sync starts.
void createReencryptionServices(SessionServicesContext& context, const std::shared_ptr<KeyWrapRemoteService>& remote,
                                const std::shared_ptr<keys::EpochKeyManager>& keyManager,
                                const std::shared_ptr<epochs::EpochPrivacyService>& privacy) {
  epochs::EpochReencryptionCollaborators with;
  with.database = context.database;
  with.keyManager = keyManager;
  with.log = context.logger;
  with.personalMutationGuard = personalMutationGuard(context);
  with.privacyService = privacy;
  with.clock = &DiSession::clock();
  auto reencryption = std::make_shared<epochs::EpochReencryptionService>(std::move(with));
  context.container->registerInstance(reencryption);
  std::weak_ptr<epochs::EpochReencryptionService> weak = reencryption;
  epochs::LegacyOrphanedDekRepairCollaborators repairWith;
  repairWith.database = context.database;
  repairWith.activePersonalDekIdProvider = activePersonalDekIdLookup(keyManager, remote);
  repairWith.reencrypt = [weak](std::string orphanedDekId, std::string activeDekId) -> Task<bool> {
    auto held = weak.lock();
    if (!held) co_return false;
    co_return co_await held->reencryptEpochs(std::move(activeDekId), std::move(orphanedDekId), "umk");
  };
  repairWith.log = context.logger;
  context.orphanedDekRepair = std::make_shared<epochs::LegacyOrphanedDekRepairService>(std::move(repairWith));
}

// The account user id of the key identity, or the empty text (signed out).
Task<std::string> accountUserIdOf(std::weak_ptr<keys::EpochKeyManager> manager) {
  auto held = manager.lock();
  if (!held) co_return std::string();
  co_return (co_await held->getCurrentUserId()).value_or("");
}

// Row 25: the Epoch privacy graph. Of its services the project resolution
// cache, the workspace metadata service, the workspace filter and the Epoch
// store exist yet; the migration and the
// project-key backfill join with their subsystems, and so do the
// integration services the store is given (none until then). The guards
// have no collaborators yet: the personal access checks are not in the
// application.
void registerEpochPrivacyGraph(SessionServicesContext& context, const std::shared_ptr<KeyWrapRemoteService>& remote,
                               const std::shared_ptr<keys::EpochKeyManager>& keyManager,
                               const std::shared_ptr<epochs::EpochPrivacyService>& privacy,
                               const std::shared_ptr<SynchronizationBloc>& synchronization,
                               const std::shared_ptr<WorkspaceMetadataService>& workspaces) {
  auto projects = std::make_shared<ProjectResolutionService>(Di::find<PreferenceStore>(), context.logger,
                                                             DiSession::clock());
  context.container->registerInstance(projects);
  // The filter's choices are the memberships the metadata service answers;
  // the service outlives the filter (both end with the container).
  std::weak_ptr<WorkspaceMetadataService> memberships = workspaces;
  auto filter = std::make_shared<WorkspaceFilterBloc>(
      [memberships](bool forceRefresh) { return membershipsOf(memberships, forceRefresh); });
  context.container->registerInstance(filter);

  EpochsBlocCollaborators store;
  store.database = context.database;
  if (context.authenticated) {
    std::weak_ptr<keys::EpochKeyManager> manager = keyManager;
    store.activePersonalDekResolver = [manager, remote]() -> Task<std::optional<std::string>> {
      auto held = manager.lock();
      std::optional<std::string> userId;
      if (held) userId = co_await held->getCurrentUserId();
      if (!userId || userId->empty()) {
        throw crypto::StateError("Current user identity is required to resolve the active personal DEK pointer");
      }
      co_return co_await remote->fetchActivePersonalDekId(userId);
    };
  }
  store.fetchActiveWorkspaceDekId = [remote](std::string workspaceId) {
    return remote->fetchActiveWorkspaceDekId(std::move(workspaceId));
  };
  store.workspaceFilterBloc = filter;
  store.keyManager = keyManager;
  store.assertPersonalAccessSetupComplete = personalAccessSetupCheck(context, keyManager);
  ServiceContainer* container = context.container;
  store.personalMutationGuard =
      personalMutationGuard(context, [container] { return assertAuthorityAllowsEpochWrites(container); });
  store.privacyService = privacy;
  store.projectResolutionService = projects;
  store.synchronizationBloc = synchronization;
  store.integrationDataRepository = Di::find<IntegrationDataRepository>();
  store.integrationService = Di::find<IntegrationService>();
  store.log = context.logger;
  // A new Epoch's owner is the user the data-key choice counts as its owner.
  store.currentUserId = [owner = std::weak_ptr<keys::EpochKeyManager>(keyManager)] { return accountUserIdOf(owner); };
  auto epochs = EpochsBloc::create(std::move(store));
  context.container->registerInstance(epochs);
  context.container->registerInstance<SystrayTracking>(epochs);
  context.container->registerInstance<RuntimeEpochStore>(epochs);
  registerProtectionMaintenance(context, remote, keyManager, privacy, synchronization);
}

// Rows 10 to 28: key management, personal access and the Epoch store with
// the guards around them (their checks are SessionGuards over the stores of
// rows 10 to 13). Of these only the local recovery hold, the remote-binding
// evidence store, the remote key service (row 10), the key manager (row 21)
// and the project resolution cache (row 25) exist yet.
// The staging journal belongs to an account, the reconstruction to a
// signed-in session; the activation journal exists in every session.
void registerAccessJournalStores(const SessionServicesContext& context) {
  if (!context.sessionStorage) return;
  const std::optional<std::string> principal = trimmedNonEmpty(context.canonicalPrincipalId);
  if (principal) {
    context.container->registerInstance(std::make_shared<journals::PersonalAccessSetupStagingJournalStore>(
        context.profileId, *principal, context.sessionStorage));
  }
  if (context.authenticated) {
    context.container->registerInstance(std::make_shared<journals::PersonalAuthorityReconstructionJournalStore>(
        context.profileId, context.sessionStorage));
  }
  registerReconciliationGate(context);
  context.container->registerInstance(
      std::make_shared<journals::PersonalDekActivationJournalStore>(context.profileId, context.sessionStorage));
}

// The access method manager; the account's copies only for a signed-in
// session. The sync settings are asked at each use.
void registerPam(const SessionServicesContext& context, std::shared_ptr<keys::EpochKeyManager> keyManager,
                 std::shared_ptr<SynchronizationBloc> synchronization,
                 std::shared_ptr<keys::EpochKeyProvisioningService> provisioning,
                 std::shared_ptr<FilesystemKeyStore> folderKeys) {
  access::PersonalAccessMethodManager::Collaborators with;
  with.keyManager = std::move(keyManager);
  with.isHttpSyncEnabled = [synchronization] { return synchronization->isHttpSyncEnabled(); };
  with.getSyncRoot = [synchronization] { return synchronization->getSyncRoot(); };
  if (context.authenticated) with.keyProvisioningService = std::move(provisioning);
  with.filesystemKeyStore = std::move(folderKeys);
  with.recoveryPendingStore = recoveryHoldOf(context);
  with.secureRandom = &crypto::SecureRandom::instance();
  with.clock = &DiSession::clock();
  context.container->registerInstance(std::make_shared<access::PersonalAccessMethodManager>(std::move(with)));
}

Task<bool> hasAnyRecoveryHold(std::shared_ptr<LocalRecoveryPendingStateStore> hold) {
  if (!hold) co_return false;
  const recovery_hold::LocalRecoveryPendingInspection inspection = co_await hold->inspect();
  co_return inspection.reason != recovery_hold::LocalRecoveryBlockerReason::none;
}

// A signed-in session's start-up authority gate: built, checked once and
// registered before the profile runtime may start. A host's stand-in
// lifecycle takes its place.
Task<void> registerPersonalAuthorityGate(SessionServicesContext& context) {
  if (!context.authenticated) co_return;
  if (Di::host().authorityLifecycle) {
    if (auto lifecycle = Di::host().authorityLifecycle()) context.container->registerInstance(lifecycle);
    co_return;
  }
  if (!context.sessionStorage ||
      !context.container->isRegistered<journals::PersonalAuthorityReconstructionJournalStore>()) {
    co_return;
  }
  auto api = context.container->resolve<QuillvaneApiService>();
  auto coordinator = std::make_shared<PersonalAuthorityReconstructionCoordinator>(
      api, context.container->resolve<journals::PersonalAuthorityReconstructionJournalStore>());
  std::shared_ptr<LocalRecoveryPendingStateStore> hold = recoveryHoldOf(context);
  std::function<Task<bool>()> hasPendingRecovery = [hold] { return hasAnyRecoveryHold(hold); };
  context.logger->info("[DI] Checking Personal authority state");
  std::shared_ptr<PersonalAuthorityGate> gate = co_await initializePersonalAuthority(
      api, trimmedNonEmpty(context.canonicalPrincipalId).value_or(""), coordinator, std::move(hasPendingRecovery),
      context.container->resolve<KeyWrapRemoteService>(), secureStorageVerificationMemory(context.sessionStorage));
  context.container->registerInstance(coordinator);
  context.container->registerInstance(gate);
  context.container->registerInstance<PersonalAuthorityReconstructionLifecycle>(gate);
  context.logger->info("[DI] Personal authority state checked");
  if (gate->needsAttention()) context.logger->warning("[AUTHORITY RECONSTRUCTION] " + gate->status().message);
}

std::string errorTypeName(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& known) {
    return shortTypeName(typeid(known));
  } catch (...) {
    return "unknown";
  }
}

// The staging of a Personal set-up belongs to a signed-in account.
void registerSetupStagingCoordinator(const SessionServicesContext& context) {
  if (!context.authenticated ||
      !context.container->isRegistered<journals::PersonalAccessSetupStagingJournalStore>()) {
    return;
  }
  auto journal = context.container->resolve<journals::PersonalAccessSetupStagingJournalStore>();
  context.container->registerInstance(std::make_shared<PersonalAccessSetupStagingCoordinator>(
      context.container->resolve<QuillvaneApiService>(), journal, journal->canonicalPrincipalId()));
}

// A signed-in session continues a journaled Personal DEK activation once.
// Whatever the outcome, the session opens: a journal that cannot be read
// or continued is logged by its error's type and left for a later look.
Task<void> resumePersonalDekActivation(SessionServicesContext& context) {
  if (!context.authenticated || !context.container->isRegistered<journals::PersonalDekActivationJournalStore>()) {
    co_return;
  }
  auto coordinator = std::make_shared<PersonalDekActivationCoordinator>(
      context.container->resolve<QuillvaneApiService>(),
      context.container->resolve<journals::PersonalDekActivationJournalStore>());
  context.container->registerInstance(coordinator);
  std::exception_ptr failure;
  try {
    co_await coordinator->resume();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    context.logger->warning("[DI] Personal DEK activation could not be resumed: " + errorTypeName(failure));
  }
}

Task<void> registerKeyAccessAndEpochServices(SessionServicesContext& context) {
  context.container->registerInstance(
      std::make_shared<LocalRecoveryPendingStateStore>(context.profileId, context.sessionStorage));
  createRecoveryRollbackJournalStore(context);
  createRecoveryCompletionJournalStore(context);
  registerAccessJournalStores(context);
  auto evidence = std::make_shared<PersonalRemoteBindingEvidenceStore>(context.profileId, context.sessionStorage,
                                                                       DiSession::clock());
  context.container->registerInstance(evidence);
  // Row 10: every successful backend answer marks the profile as bound.
  RemoteBindingMark mark = [evidence]() { return evidence->markRemotePublicationOrReadback(); };
  auto remote = std::make_shared<KeyWrapRemoteService>(context.container->resolve<QuillvaneApiService>(),
                                                       context.logger, std::move(mark));
  context.container->registerInstance(remote);
  // Before every guarded service: their guards and the maintenance start ask it.
  co_await registerPersonalAuthorityGate(context);
  registerSetupStagingCoordinator(context);
  co_await resumePersonalDekActivation(context);
  // Row 21: the ticket client, under both of its names.
  auto tickets = std::make_shared<epochs::HistoricalReencryptionTicketClient>(
      context.container->resolve<QuillvaneApiService>());
  context.container->registerInstance<epochs::HistoricalReencryptionTicketPortal>(tickets);
  context.container->registerInstance(tickets);
  std::shared_ptr<keys::EpochKeyManager> keyManager = createGuardedPersonalKeyServices(context);
  // Signed-in sessions only.
  if (context.authenticated) keyManager->setDekWrapCallbacks(keys::remoteDekWrapCallbacks(remote));
  // Key provisioning, in every session; a signed-in one refreshes a missing
  // UMK or team key through it.
  keys::PersonalKeyCheck holdCheck;
  if (auto hold = recoveryHoldOf(context)) holdCheck = [hold] { return hold->assertNoPendingRecovery(); };
  auto provisioning =
      std::make_shared<keys::EpochKeyProvisioningService>(remote, keyManager, context.logger, std::move(holdCheck));
  context.container->registerInstance(provisioning);
  if (context.authenticated) provisioning->installKeyManagerRefreshCallbacks();
  // The data-key prefetch: the key manager queues what it cannot resolve.
  keys::DekPrefetchCollaborators prefetchWith;
  prefetchWith.log = context.logger;
  prefetchWith.metaDatabase = context.metaDatabase;
  prefetchWith.keys = keys::keyManagerPrefetchSource(keyManager);
  prefetchWith.hasLocalEpochReferences = keys::localEpochReferencesIn(context.database);
  prefetchWith.personalMutationGuard = personalMutationGuard(context);
  prefetchWith.personalDekSourceAvailable = [authenticated = context.authenticated] { return authenticated; };
  prefetchWith.clock = &DiSession::clock();
  auto prefetch = std::make_shared<keys::DekPrefetchService>(std::move(prefetchWith));
  keyManager->attachDekPrefetch(prefetch);
  prefetch->setPersonalSourceAvailable(context.authenticated);
  context.container->registerInstance(prefetch);
  // Row 21.
  context.container->registerInstance(keyManager);
  // The worklog sync's privacy service seals under the same key manager.
  context.container->registerInstance(std::make_shared<epochs::EpochWorklogPrivacyService>(keyManager));
  // The workspace memberships.
  WorkspaceMetadataCollaborators workspacesWith;
  workspacesWith.api = context.container->resolve<QuillvaneApiService>();
  workspacesWith.keyManager = keyManager;
  workspacesWith.database = context.database;
  workspacesWith.preferences = [] { return Di::find<PreferenceStore>(); };
  workspacesWith.projectResolution = [] { return Di::find<ProjectResolutionService>(); };
  // The sync settings are made after this service; found at each use.
  workspacesWith.httpUploadCursor = [](const std::string& nodeId,
                                       const std::string& workspaceId) -> std::optional<std::string> {
    auto settings = Di::find<SynchronizationBloc>();
    return settings ? settings->getHttpUploadCursor(nodeId, workspaceId) : std::nullopt;
  };
  workspacesWith.clearHttpSyncState = [](std::string nodeId) -> Task<void> {
    if (auto settings = Di::find<SynchronizationBloc>()) co_await settings->clearHttpSyncState(std::move(nodeId), "");
  };
  workspacesWith.log = context.logger;
  workspacesWith.clock = &DiSession::clock();
  auto workspaces = std::make_shared<WorkspaceMetadataService>(std::move(workspacesWith));
  context.container->registerInstance(workspaces);
  if (auto integrations = Di::find<IntegrationService>()) {
    integrations->attachProjectKeyRefresh(workspaces);
    if (context.authenticated) {
      std::shared_ptr<AppLogger> logger = context.logger;
      detach(integrations->deferredInit(), [logger](std::exception_ptr error) {
        if (logger) logger->warning("[INTEGRATION] Deferred init failed: " + describeFailure(error));
      });
    }
  }
  context.container->registerInstance(std::make_shared<epochs::PersonalDekRotationService>());
  context.container->registerInstance(std::make_shared<epochs::WorkspaceDekRotationService>());
  auto synchronization = createSynchronizationSettings(context, keyManager, evidence);
  context.container->registerInstance(synchronization);
  // The sign-out finds the HTTP switch under this name.
  context.container->registerInstance<HttpSyncControl>(synchronization);
  auto folderKeys = std::make_shared<FilesystemKeyStore>(synchronization, keyManager, context.logger);
  context.container->registerInstance(folderKeys);
  registerPam(context, keyManager, synchronization, provisioning, folderKeys);
  auto privacy = epochs::EpochPrivacyService::overKeyManager(keyManager);
  context.container->registerInstance(privacy);
  registerEpochPrivacyGraph(context, remote, keyManager, privacy, synchronization, workspaces);
  createReencryptionServices(context, remote, keyManager, privacy);
  // What the sync screens open of the data access screens.
  context.container->registerInstance<encryption_settings::EncryptionSettingsDialogs>(
      std::make_shared<encryption_settings::DataAccessDialogs>());
  // What the data access page's device buttons run.
  context.container->registerInstance<encryption_settings::EncryptionSettingsActions>(
      std::make_shared<encryption_settings::EncryptionSettingsDeviceActions>(
          encryption_settings::EncryptionSettingsActionCollaborators::fromContainer()));
  // The "Access methods" section of the data access screen and its operations.
  context.container->registerInstance<encryption_settings::AccessMethodSectionFactory>(
      std::make_shared<encryption_settings::EncryptionSettingsAccessMethods>());
  // The authority notice's finish-setup: the same resumption, without a screen.
  context.container->registerInstance(std::make_shared<PersonalAccessSetupResumeOperation>(
      PersonalAccessSetupResumeOperation{[]() -> Task<PersonalAuthorityStatus> {
        co_return co_await encryption_settings::resumePersonalAccessSetup(
            nullptr, encryption_settings::resumePersonalSetupServicesFromContainer());
      }}));
  co_return;
}

// Row 29.
void registerNavigationObserver(SessionServicesContext& context) {
  std::shared_ptr<RouteObserver> observer = context.qaNavigationObserver;
  context.container->registerInstance<RouteObserver>(observer);
  context.container->registerInstance(context.qaNavigationObserver);
}

// The reconciliation plan belongs to an account: only a session with a
// canonical principal has the store (and with it the content-key upload
// suppression that the sync transports will read).
void registerReconciliationJournalStore(const SessionServicesContext& context) {
  const std::optional<std::string> principal = trimmedNonEmpty(context.canonicalPrincipalId);
  if (!principal || !context.sessionStorage) return;
  if (context.container->isRegistered<journals::PersonalAccessReconciliationJournalStore>()) return;
  context.container->registerInstance(std::make_shared<journals::PersonalAccessReconciliationJournalStore>(
      context.profileId, *principal, context.sessionStorage));
}

// The enrollment and lineage checkpoint journals go with the session's
// secure storage and hold; the reconciliation sees every entry database file
// of the profile.
void registerAccessProtocolServices(const SessionServicesContext& context) {
  if (std::shared_ptr<LocalRecoveryPendingStateStore> hold = recoveryHoldOf(context); context.sessionStorage && hold) {
    auto enrollmentJournals = std::make_shared<journals::PersonalSourceAuthorityEnrollmentJournalStore>(
        context.profileId, context.sessionStorage);
    context.container->registerInstance(enrollmentJournals);
    auto checkpointJournals = std::make_shared<journals::PersonalUmkAuthorityCheckpointJournalStore>(
        context.profileId, context.sessionStorage);
    context.container->registerInstance(checkpointJournals);
    ServiceContainer& container = *context.container;
    if (container.isRegistered<QuillvaneApiService>() && container.isRegistered<KeyWrapRemoteService>() &&
        container.isRegistered<keys::EpochKeyManager>()) {
      auto enrollment = std::make_shared<authority::PersonalSourceAuthorityEnrollmentCoordinator>(
          container.resolve<QuillvaneApiService>(), container.resolve<KeyWrapRemoteService>(),
          container.resolve<keys::EpochKeyManager>(), hold, enrollmentJournals, context.logger);
      container.registerInstance(enrollment);
      container.registerInstance(std::make_shared<authority::PersonalUmkAuthorityLineageCoordinator>(
          container.resolve<QuillvaneApiService>(), hold, checkpointJournals, enrollment->lineageFunctions(),
          context.logger));
    }
  }
  if (context.database && context.configuration) {
    // The siblings open on the session's clock, as the session's database does.
    context.container->registerInstance(std::make_shared<access::PersonalReconciliationDatabases>(
        context.database, context.configuration->dbFilePath(), [](const std::filesystem::path& path) {
          return schema::Database::withConfig(
              std::make_shared<const schema::AutotrackingNativeSqliteConfig>(path, DiSession::clock()));
        }));
  }
}

// The desktop access pass of the tracker page and the unlock dialog; the
// enrollment and lineage coordinators join it where the session has them.
void registerRecoveryCoordinatedServices(const SessionServicesContext& context) {
  ServiceContainer& container = *context.container;
  if (!container.isRegistered<QuillvaneApiService>() || !container.isRegistered<KeyWrapRemoteService>() ||
      !container.isRegistered<keys::EpochKeyProvisioningService>() || !container.isRegistered<keys::EpochKeyManager>()) {
    return;
  }
  access::DesktopAccessCollaborators with;
  with.api = container.resolve<QuillvaneApiService>();
  with.remote = container.resolve<KeyWrapRemoteService>();
  with.provisioning = container.resolve<keys::EpochKeyProvisioningService>();
  with.keyManager = container.resolve<keys::EpochKeyManager>();
  with.hold = recoveryHoldOf(context);
  with.enrollment = Di::find<authority::PersonalSourceAuthorityEnrollmentCoordinator>();
  with.lineage = Di::find<authority::PersonalUmkAuthorityLineageCoordinator>();
  with.preferences = Di::find<PreferenceStore>();
  with.log = context.logger;
  container.registerInstance(std::make_shared<access::DesktopAccessOrchestrator>(std::move(with)));
}

// Rows 30 to 32: the sync governor; of the recovery completion services only
// the reconciliation journal store is in the application yet. A signed-in
// session's stand-in authority lifecycle joins here.
Task<void> registerSyncAndRecoveryCompletion(SessionServicesContext& context) {
  registerReconciliationJournalStore(context);
  registerAccessProtocolServices(context);
  registerPersonalRecoveryInspection(context);
  registerPersonalRecoveryResolution(context);
  registerPersonalRecoveryForward(context);
  registerPersonalRecoveryCandidates(context);
  registerPersonalRecoveryMutationClients(context);
  registerRecoveryCoordinatedServices(context);
  co_await registerReconciliationCoordinator(context);
  if (context.startPersonalMaintenance) std::exchange(context.startPersonalMaintenance, nullptr)();
  registerSyncGovernor(context);
  // After the governor: the completion restores and starts sync through it.
  registerPersonalRecoveryCompletion(context);
  registerPersonalRecoveryRollbackOrchestrator(context);
  co_return;
}

}  // namespace

SessionCheck personalMutationGuardOf(const SessionServicesContext& context) { return personalMutationGuard(context); }
SessionCheck personalDekReadCacheGuardOf(const SessionServicesContext& context) {
  return personalDekReadCacheGuard(context);
}

std::optional<std::string> canonicalPrincipalFor(const LocalProfileRegistry& registry, const std::string& profileId,
                                                 bool authenticated,
                                                 const std::optional<std::string>& userCanonicalId) {
  if (!authenticated) return std::nullopt;
  for (const auto& [principal, mapped] : registry.profileIdByCanonicalPrincipalId()) {
    if (mapped == profileId) return principal;
  }
  return trimmedNonEmpty(userCanonicalId);
}

void startAuthenticatedStateCheck() {
  auto apiBloc = Di::find<ApiBloc>();
  if (!apiBloc) return;
  auto logger = resolveLoggerOrFallback();
  detach(apiBloc->checkCurrentAuthState(), [logger](std::exception_ptr error) {
    logger->warning("[DI] Authentication state check failed: " + describeFailure(error));
  });
}

void registerHistoricalReencryptionServices(const SessionServicesContext& context, std::string clientId) {
  ServiceContainer& container = *context.container;
  auto remote = container.resolve<KeyWrapRemoteService>();
  epochs::HistoricalReencryptionWorkerCollaborators with;
  with.clientId = std::move(clientId);
  with.keyManager = container.resolve<keys::EpochKeyManager>();
  with.log = context.logger;
  with.personalMutationGuard = personalMutationGuard(context);
  with.tickets = container.resolve<epochs::HistoricalReencryptionTicketClient>();
  with.reencryptor =
      std::make_shared<epochs::EpochReencryptionServiceAdapter>(container.resolve<epochs::EpochReencryptionService>());
  with.remote = remote;
  with.fetchWorkspaceIds = remote->workspaceIdsFetcher();
  std::weak_ptr<SynchronizationBloc> settings = container.resolve<SynchronizationBloc>();
  with.isHttpSyncActive = [settings]() -> Task<bool> {
    auto held = settings.lock();
    if (!held) co_return false;
    const bool active = co_await held->isHttpSyncActive();
    co_return active;
  };
  // A personal pass confirms that the rewritten rows reached the server.
  with.requestSync = personalSyncRequestOf(container.resolve<SynchronizationGovernor>());
  with.clock = &DiSession::clock();
  auto worker = std::make_shared<epochs::HistoricalReencryptionWorker>(std::move(with));
  container.registerInstance(worker);
  container.registerInstance(std::make_shared<epochs::HistoricalReencryptionBackgroundRunner>(
      worker, epochs::HistoricalReencryptionBackgroundRunner::kDefaultInterval, context.logger));
  container.registerInstance(std::make_shared<epochs::HistoricalReencryptionOrchestrator>(worker));
}

Task<void> disposeEpochStore() {
  std::exception_ptr failure;
  if (auto store = Di::find<EpochsBloc>()) {
    try {
      co_await store->dispose();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (auto filter = Di::find<WorkspaceFilterBloc>()) filter->dispose();
  if (failure) std::rethrow_exception(failure);
}

Task<void> closeAccountStateHolders() {
  if (auto apiBloc = Di::find<ApiBloc>()) apiBloc->close();
  if (auto userBloc = Di::find<UserBloc>()) userBloc->close();
  co_return;
}

Task<void> registerSessionServices(SessionServicesContext& context) {
  co_await registerAccountAndIntegrationServices(context);
  co_await registerKeyAccessAndEpochServices(context);
  registerNavigationObserver(context);
  co_await registerSyncAndRecoveryCompletion(context);
}

}  // namespace qv
