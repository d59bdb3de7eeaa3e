// The set-up: one session built in the container, stage by stage.
#include <iostream>
#include <memory>
#include <utility>

#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/di/di_autotracking_review.h"
#include "quillvane/di/di_jira.h"
#include "quillvane/di/di_local_personal_rekey.h"
#include "quillvane/di/di_registrations.h"
#include "quillvane/di/di_session.h"
#include "quillvane/di/di_sync_governor.h"
#include "quillvane/di/runtime_resume_registry.h"
#include "quillvane/di/startup_profile_selection.h"
#include "quillvane/di/startup_token_refresh.h"
#include "quillvane/local_meta_db/meta_database.h"
#include "quillvane/services/ai/codex/codex_app_server_service.h"
#include "quillvane/services/epochs/reencryption/historical_reencryption_background_runner.h"
#include "quillvane/services/inspection/qa_runtime_inspection.h"
#include "quillvane/services/keys/prefetch/dek_prefetch_service.h"
#include "quillvane/services/inspection/runtime_inspection_snapshot.h"
#include "quillvane/services/profile/current_secure_storage.h"
#include "quillvane/services/profile/data_root_lock.h"
#include "quillvane/services/profile/profile_path_resolver.h"
#include "quillvane/services/profile/profile_preference_session.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/registry/profile_manager.h"
#include "quillvane/services/profile/journals/personal_recovery_rollback_journal_store.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/runtime/profile_runtime_services.h"
#include "quillvane/synchronization/synchronization_governor.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"
#include "tracking_contracts/privacy_rule_matcher.h"

namespace qv {

namespace {

void enterStage(const DiSetupOptions& options, StartupStage stage) {
  if (options.onStartupStage) options.onStartupStage(stage);
}

void observe(const DiSetupOptions& options, StartupProfileObservation observation, bool value) {
  observeStartupProfile(options.onStartupProfileObservation, observation, value);
}

struct ChosenProfile {
  std::string profileId;
  bool authenticated = false;
  std::shared_ptr<ProfileScopedSecureStorage> storage;
};

struct LoadedRegistry {
  LocalProfileRegistry registry;
  std::optional<std::string> activeAtLoad;
};

Task<LoadedRegistry> loadRegistry(const DiSetupOptions& options, const std::string& bootstrapId) {
  ProfileManager profiles(deviceSecureStorage());
  LocalProfileRegistry registry = co_await profiles.load();
  observe(options, StartupProfileObservation::registryHasBootstrap, registry.bootstrapProfileId().has_value());
  observe(options, StartupProfileObservation::returnedBootstrapRegistered,
          registry.bootstrapProfileId() == bootstrapId || registry.isMappedProfile(bootstrapId));
  auto active = registry.activeProfileId();
  co_return LoadedRegistry{std::move(registry), std::move(active)};
}

Task<ChosenProfile> selectProfile(DiSetupOptions& options, const AppConfig& deviceConfiguration,
                                  ProfileSessionBootstrap& bootstrap, const std::string& bootstrapId) {
  ChosenProfile chosen{bootstrapId, false, options.sessionStorage};
  if (options.activeProfileId) {
    chosen.profileId = *options.activeProfileId;
    chosen.authenticated = options.authenticatedProfile;
  } else {
    LegacyProfileMigrationService migration(
        ProfilePathResolver(deviceConfiguration.appLocalDir()), deviceSecureStorage(),
        SharedPreferencesProfilePreferenceStore(DiSession::preferences(deviceConfiguration)), deviceConfiguration);
    StartupProfileSelection selection(deviceSecureStorage(), deviceConfiguration, bootstrap, migration,
                                      DiSession::httpSend(), DiSession::clock());
    if (auto remembered = co_await selection.preflightRememberedProfile()) {
      chosen.profileId = remembered->profileId;
      chosen.authenticated = remembered->authenticated;
      chosen.storage = std::make_shared<ProfileScopedSecureStorage>(chosen.profileId, deviceSecureStorage());
    }
  }
  observe(options, StartupProfileObservation::selectedIsReturnedBootstrap, chosen.profileId == bootstrapId);
  if (!chosen.authenticated) {
    ProfileManager profiles(deviceSecureStorage());
    co_await profiles.markActiveProfile(chosen.profileId, options.onStartupProfileObservation);
  }
  if (!chosen.storage) {
    chosen.storage = std::make_shared<ProfileScopedSecureStorage>(chosen.profileId, deviceSecureStorage());
  }
  setSecureStorage(chosen.storage);
  co_return chosen;
}

struct SessionDatabases {
  std::shared_ptr<schema::Database> database;
  std::shared_ptr<MetaDatabase> metaDatabase;
};

SessionDatabases registerSessionDatabases(ServiceContainer& container, const AppConfig& profileConfiguration) {
  auto config = std::make_shared<const schema::AutotrackingNativeSqliteConfig>(profileConfiguration.dbFilePath(),
                                                                              DiSession::clock());
  container.registerInstance<const schema::QuillvaneDatabaseConfig>(config);
  std::shared_ptr<schema::Database> database = schema::Database::withConfig(config);
  // The session logger is made after the databases; skipped rows go to
  // whichever logger is current when a read meets them.
  database->setDaoWarningSink([](const std::string& line) {
    if (auto logger = Di::find<AppLogger>()) {
      logger->warning(line);
    } else {
      std::cerr << redactLogMessage(line) << std::endl;
    }
  });
  container.registerInstance(database);
  auto metaDatabase = std::make_shared<MetaDatabase>(profileConfiguration.metaDbFilePath(), DiSession::clock());
  container.registerInstance(metaDatabase);
  return {std::move(database), std::move(metaDatabase)};
}

std::shared_ptr<AppLogger> createSessionLogger(ServiceContainer& container, const AppConfig& profileConfiguration,
                                               const ChosenProfile& chosen, std::optional<LogLevel> level) {
  auto logger = AppLogger::init(profileConfiguration.logFilePath(), level.value_or(LogLevel::info));
  container.registerInstance(logger);
  // Privacy-rule searches run at capture and in review; a search that gave
  // up is worth a line in the session log.
  tracking::setPrivacyRuleLimitReporter([](const std::string& line) {
    if (auto current = Di::find<AppLogger>()) {
      current->warning(line);
    } else {
      std::cerr << redactLogMessage(line) << std::endl;
    }
  });
  logger->info("[DI] Session attached: profile_id=" + chosen.profileId +
               " authenticated=" + (chosen.authenticated ? "true" : "false") +
               " db=" + profileConfiguration.dbFilePath().string());
  logger->info("[DI] Loading local integration settings");
  return logger;
}

// The runtime starts the prefetch worker once the authority lets it.
class PrefetchRuntimeWorker final : public RuntimeBackgroundWorker {
 public:
  explicit PrefetchRuntimeWorker(std::shared_ptr<keys::DekPrefetchService> prefetch) : prefetch_(std::move(prefetch)) {}
  void start() override { prefetch_->startWorker(); }
  void stop() override { prefetch_->stopWorker(); }

 private:
  std::shared_ptr<keys::DekPrefetchService> prefetch_;
};

// The historical re-encryption runner joins the container during the
// runtime registration; the resume starts the one registered then.
class HistoricalReencryptionRuntimeRunner final : public RuntimeBackgroundWorker {
 public:
  explicit HistoricalReencryptionRuntimeRunner(ServiceContainer& container) : container_(container) {}
  void start() override {
    if (auto runner = registered()) runner->start();
  }
  void stop() override {
    if (auto runner = registered()) runner->stop();
  }

 private:
  std::shared_ptr<epochs::HistoricalReencryptionBackgroundRunner> registered() const {
    if (!container_.isRegistered<epochs::HistoricalReencryptionBackgroundRunner>()) return nullptr;
    return container_.resolve<epochs::HistoricalReencryptionBackgroundRunner>();
  }
  ServiceContainer& container_;
};

// The runtime asks the hold whether anything blocks the orphaned-key repair:
// any stored hold does, usable or not.
class HoldRuntimePendingRecoveryStore final : public RuntimePendingRecoveryStore {
 public:
  explicit HoldRuntimePendingRecoveryStore(std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold)
      : hold_(std::move(hold)) {}
  Task<bool> hasRecoveryBlocker() override {
    const recovery_hold::LocalRecoveryPendingInspection inspection = co_await hold_->inspect();
    co_return inspection.reason != recovery_hold::LocalRecoveryBlockerReason::none;
  }

 private:
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold_;
};

// The runtime asks the rollback journal whether it refuses personal changes;
// a journal that cannot be read fails the runtime's step.
class JournalRuntimeRollbackJournalStore final : public RuntimeRollbackJournalStore {
 public:
  explicit JournalRuntimeRollbackJournalStore(std::shared_ptr<journals::PersonalRecoveryRollbackJournalStore> journal)
      : journal_(std::move(journal)) {}
  Task<bool> personalMutationBlockedByRollback() override {
    try {
      co_await journal_->assertPersonalMutationAllowed();
    } catch (const journals::PersonalRecoveryRollbackMutationBlocked&) {
      co_return true;
    }
    co_return false;
  }

 private:
  std::shared_ptr<journals::PersonalRecoveryRollbackJournalStore> journal_;
};

// A signed-in session's sync: the governor as coordinator, the settings as
// sync state, the lifecycle the authority gate registered, and the check
// that the container still holds both.
void addSyncGovernorInputs(ProfileRuntimeServicesInputs& inputs, ServiceContainer& container,
                           std::shared_ptr<AppLogger> logger) {
  auto governor = Di::find<SynchronizationGovernor>();
  auto settings = Di::find<SynchronizationBloc>();
  if (!governor || !settings) return;
  auto lifecycle = Di::find<PersonalAuthorityReconstructionLifecycle>();
  inputs.authorityLifecycle = lifecycle;
  inputs.syncCoordinator = runtimeSyncCoordinatorOf(governor);
  inputs.syncState = runtimeSyncStateOf(settings, [] { return Di::find<RuntimeEpochStore>(); }, std::move(logger));
  ServiceContainer* held = &container;
  inputs.sameSession = [held, governor, lifecycle] {
    return sameRuntimeSession<SynchronizationGovernor>(*held, governor, lifecycle);
  };
}

Task<void> registerRuntimeServices(ServiceContainer& container, const SessionServicesContext& context) {
  ProfileRuntimeServicesInputs inputs;
  if (auto hold = Di::find<recovery_hold::LocalRecoveryPendingStateStore>()) {
    inputs.pendingRecoveryStore = std::make_shared<HoldRuntimePendingRecoveryStore>(std::move(hold));
  }
  if (auto rollback = Di::find<journals::PersonalRecoveryRollbackJournalStore>()) {
    inputs.rollbackJournalStore = std::make_shared<JournalRuntimeRollbackJournalStore>(std::move(rollback));
  }
  if (auto prefetch = Di::find<keys::DekPrefetchService>()) {
    inputs.prefetchWorker = std::make_shared<PrefetchRuntimeWorker>(std::move(prefetch));
  }
  if (context.authenticated) {
    // The worker names this device to the ticket backend by the node id.
    co_await context.database->ensureOpen();
    std::string nodeId = context.database->nodeId();
    inputs.registerHistoricalReencryptionServices = [context, nodeId] {
      registerHistoricalReencryptionServices(context, nodeId);
    };
    inputs.historicalReencryptionRunner = std::make_shared<HistoricalReencryptionRuntimeRunner>(container);
  }
  inputs.registerLocalPersonalCryptoResetOrchestrator = [context] { registerLocalPersonalCryptoResetOrchestrator(context); };
  inputs.epochStore = Di::find<RuntimeEpochStore>();
  if (context.authenticated) addSyncGovernorInputs(inputs, container, context.logger);
  inputs.orphanedDekRepair = context.orphanedDekRepair;
  inputs.resumeRegistry = std::make_shared<ContainerRuntimeResumeRegistry>(container);
  inputs.authenticated = context.authenticated;
  inputs.syncInterval = std::chrono::seconds(context.configuration->syncIntervalSeconds());
  inputs.logger = context.logger;
  inputs.syncEventSubscription = &DiSession::state().syncEventSubscription;
  co_await registerProfileRuntimeServices(std::move(inputs));
}

// The parts of the final stage whose services exist: the record names the
// attached profile. Desktop injector, integration orchestrator, autotracking
// coordinator and review, and the account check join here.
void finalizeDiSetup(const ChosenProfile& chosen) {
  auto& record = DiSession::state();
  record.attachedProfileId = chosen.profileId;
  record.authenticated = chosen.authenticated;
  record.hasAttachedProfile = true;
  registerIntegrationOrchestrator();
}

// The process's autotracking coordinator joins the session, attached to the
// chosen profile's directory.
Task<void> attachAutotracking(ServiceContainer& container, const ChosenProfile& chosen,
                              const AppConfig& profileConfiguration) {
  std::shared_ptr<autotracking::AutotrackingProfileRuntimeCoordinator> coordinator = DiSession::state().autotracking;
  container.registerInstance(coordinator);
  co_await coordinator->switchProfile(chosen.profileId, profileConfiguration.appLocalDir());
}

// One reading of the session's sync settings; they may be gone when it runs.
Task<bool> readSyncSettings(std::weak_ptr<SynchronizationBloc> held, Task<bool> (*reading)(SynchronizationBloc&)) {
  std::shared_ptr<SynchronizationBloc> settings = held.lock();
  if (!settings) throw ServiceNotRegisteredError("SynchronizationBloc");
  co_return co_await reading(*settings);
}

Task<std::optional<std::string>> readSyncRoot(std::weak_ptr<SynchronizationBloc> held) {
  std::shared_ptr<SynchronizationBloc> settings = held.lock();
  if (!settings) throw ServiceNotRegisteredError("SynchronizationBloc");
  co_return settings->getSyncRoot();
}

RuntimeInspectionSources inspectionSources() {
  RuntimeInspectionSources sources;
  sources.session = [] {
    const auto& record = DiSession::state();
    return RuntimeSessionView{record.generation.value(), record.setupComplete,  record.transitioning,
                              record.authenticated,      Di::sessionPhase(),     record.transitionFailure,
                              record.attachedProfileId,  record.canonicalPrincipalId};
  };
  sources.resolve = [] {
    RuntimeInspectionReadings readings;
    const auto configuration = Di::container().resolve<AppConfig>();
    readings.databasePath = configuration->dbFilePath().string();
    readings.metaDatabasePath = configuration->metaDbFilePath().string();
    const auto scoped = std::dynamic_pointer_cast<ProfileScopedSecureStorage>(secureStorage());
    readings.profileScopedSecureStorage = scoped != nullptr;
    if (scoped) readings.secureStorageProfileId = scoped->profileId();
    if (auto settings = Di::find<SynchronizationBloc>()) {
      std::weak_ptr<SynchronizationBloc> held = settings;
      using Reading = Task<bool> (*)(SynchronizationBloc&);
      auto read = [held](Reading reading) { return [held, reading] { return readSyncSettings(held, reading); }; };
      readings.httpEnabled = read([](SynchronizationBloc& s) -> Task<bool> { co_return s.isHttpSyncEnabled(); });
      readings.httpActive = read([](SynchronizationBloc& s) { return s.isHttpSyncActive(); });
      readings.filesystemRoot = [held] { return readSyncRoot(held); };
      readings.secureBookmarkPresent =
          read([](SynchronizationBloc& s) -> Task<bool> { co_return s.hasFilesystemSyncBookmark(); });
      readings.encryptionEnabled = read([](SynchronizationBloc& s) -> Task<bool> { co_return s.isEncryptionEnabled(); });
      readings.encryptionPreferenceEnabled =
          read([](SynchronizationBloc& s) -> Task<bool> { co_return s.isEncryptionPreferenceEnabled(); });
      readings.encryptionForced = read([](SynchronizationBloc& s) -> Task<bool> { co_return s.isEncryptionForced(); });
    }
    // The capture and key services these read are not in the application
    // yet: their readings stay empty and are listed as unavailable.
    return readings;
  };
  sources.navigation = [] { return DiSession::state().qaNavigationObserver->snapshot(); };
  return sources;
}

// Codex homes live in the data folder; a sign-in URL may name only the
// asset's two hosts. Takes effect before the service's first use.
void configureCodexService(const AppConfig& configuration) {
  ai::CodexAppServerService::Options options;
  options.factory.dataDirectory = configuration.appLocalDir();
  options.factory.deployment = {configuration.codex().chatGptHost, configuration.codex().authHost};
  options.factory.log = [] { return registeredSessionLogger(); };
  ai::CodexAppServerService::configureShared(std::move(options));
}

void startInspectionSocketOnce() {
  auto& record = DiSession::state();
  if (record.inspectionSocket) return;
  record.inspectionSocket = QaRuntimeInspection::startFromEnvironment(
      []() -> Task<nlohmann::ordered_json> { return readQaRuntimeSnapshot(inspectionSources()); });
}

}  // namespace

Task<void> DiSession::setupDi(DiSetupOptions options) {
  auto& record = state();
  auto& container = Di::container();
  container.registerInstance(record.navigationService);

  enterStage(options, StartupStage::applicationConfiguration);
  const std::shared_ptr<const AppConfig> deviceConfiguration = co_await DiSession::deviceConfiguration();
  record.deviceConfiguration = deviceConfiguration;
  configureCodexService(*deviceConfiguration);
  // Before anything in the data folder is read or written: a second process
  // on it stops here and changes nothing.
  if (!record.dataRootLock || record.dataRootLock->dataRoot() != deviceConfiguration->appLocalDir()) {
    record.dataRootLock = DataRootLock::acquire(deviceConfiguration->appLocalDir());
  }

  enterStage(options, StartupStage::profileBootstrap);
  std::shared_ptr<ProfileSessionBootstrap> bootstrap = profileBootstrap(*deviceConfiguration);
  container.registerInstance(bootstrap);
  container.registerInstance(std::make_shared<ProfileManager>(deviceSecureStorage()));
  // A rebuild for a named profile attaches that one: after an account took
  // the default profile over, making a new default here would leave a
  // profile nobody opens.
  std::string bootstrapId;
  if (options.activeProfileId) {
    bootstrapId = (co_await ProfileManager(deviceSecureStorage()).load()).bootstrapProfileId().value_or("");
  } else {
    bootstrapId = co_await bootstrap->initializeDefaultLocalProfile();
    observe(options, StartupProfileObservation::bootstrapReturned, true);
  }

  enterStage(options, StartupStage::profileRegistry);
  LoadedRegistry loaded = co_await loadRegistry(options, bootstrapId);

  enterStage(options, StartupStage::profileSelection);
  const ChosenProfile chosen = co_await selectProfile(options, *deviceConfiguration, *bootstrap, bootstrapId);
  auto profileConfiguration = std::make_shared<const AppConfig>(deviceConfiguration->forProfile(chosen.profileId));

  enterStage(options, StartupStage::preferenceHydration);
  ProfilePreferenceSession preferenceSession =
      ProfilePreferenceSession::forDeviceConfiguration(record.deviceConfiguration.get(), preferences(*deviceConfiguration));
  co_await preferenceSession.attach(chosen.profileId, loaded.activeAtLoad == chosen.profileId);
  record.preferenceAttachedProfileId = chosen.profileId;
  container.registerInstance(preferences(*deviceConfiguration));
  container.registerInstance(chosen.storage);
  container.registerInstance(profileConfiguration);

  enterStage(options, StartupStage::databases);
  SessionDatabases databases = registerSessionDatabases(container, *profileConfiguration);

  auto logger = createSessionLogger(container, *profileConfiguration, chosen, options.logLevel);

  enterStage(options, StartupStage::sessionServices);
  // The registry as it is now: the selection may have moved a mapping.
  ProfileManager profiles(deviceSecureStorage());
  LocalProfileRegistry registry = co_await profiles.load();
  SessionServicesContext context{&container,           chosen.profileId,       chosen.authenticated,
                                 chosen.storage,       profileConfiguration,   databases.database,
                                 databases.metaDatabase, logger,               record.qaNavigationObserver,
                                 std::move(registry),  std::nullopt,           nullptr,
                                 nullptr};
  co_await registerSessionServices(context);
  record.canonicalPrincipalId = context.canonicalPrincipalId;

  co_await registerRuntimeServices(container, context);
  finalizeDiSetup(chosen);
  co_await attachAutotracking(container, chosen, *profileConfiguration);
  co_await registerAutotrackingReview(container, record.autotracking, Di::find<EpochsBloc>(), chosen.profileId,
                                      profileConfiguration->appLocalDir(), logger);
  if (chosen.authenticated && !options.deferAuthenticatedStateCheck) startAuthenticatedStateCheck();

  record.setupComplete = true;
  enterStage(options, StartupStage::ready);
  startInspectionSocketOnce();
}

}  // namespace qv
