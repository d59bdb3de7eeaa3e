#include "quillvane/di/di_sync_governor.h"

#include <any>
#include <utility>

#include "base/async/detach.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/bloc/user_bloc.h"
#include "quillvane/di/di.h"
#include "quillvane/di/di_session.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/epochs/protection/epoch_reencryption_service.h"
#include "quillvane/services/identity/system_user_identity_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/prefetch/dek_prefetch_service.h"
#include "quillvane/services/keys/provisioning/epoch_key_provisioning_service.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/access/personal_access_reconciliation_gate.h"
#include "quillvane/services/profile/journals/personal_access_reconciliation_journal.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane/services/profile/journals/personal_recovery_rollback_journal_store.h"
#include "quillvane/services/access/personal_authority_reconstruction_sync_exception.h"
#include "quillvane_crypto/records/key_manager_errors.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"
#include "quillvane/synchronization/synchronization_governor.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/database/database.h"

namespace qv {
namespace {

// The HTTP transport's lookups, each made when the pass needs it.
void addContainerHttpServices(sync::http::NetworkSyncCollaborators& http) {
  std::shared_ptr<schema::Database> database = http.database;
  std::shared_ptr<AppLogger> log = http.log;
  http.keyManager = []() -> sync::http::DekResolver {
    std::shared_ptr<keys::EpochKeyManager> keys = Di::container().resolve<keys::EpochKeyManager>();
    return [keys](schema::EpochEntity epoch) { return keys->resolveDekForEpoch(std::move(epoch)); };
  };
  http.pendingWraps = [] {
    return sync::http::pendingWrapSourcesOf(Di::container().resolve<keys::EpochKeyManager>(),
                                            Di::container().resolve<keys::EpochKeyProvisioningService>());
  };
  http.reencryption = [database] {
    return sync::http::reencryptionOf(*Di::container().resolve<epochs::EpochReencryptionService>(), database);
  };
  http.registeredDatabase = []() { return Di::find<schema::Database>(); };
  http.rememberHttpPrincipalUser = [database, log](std::string principal,
                                                   std::vector<nlohmann::json> users) -> Task<bool> {
    SystemUserIdentityServiceImpl identity(database, log, Di::find<PreferenceStore>());
    co_return co_await identity.rememberHttpPrincipalUser(std::move(principal), std::move(users));
  };
}

void addUserServices(SynchronizationGovernorCollaborators& with, const ServiceContainer& container) {
  if (!container.isRegistered<UserBloc>()) return;
  std::weak_ptr<UserBloc> users = container.resolve<UserBloc>();
  with.consolidateUser = [users]() -> Task<void> {
    if (auto held = users.lock()) co_await held->consolidateUser();
  };
  with.refreshCurrentUser = [users]() -> Task<void> {
    auto held = users.lock();
    if (!held) co_return;
    schema::UserEntity user = co_await held->getUser();
    UserBlocMixin::addUserEvent(std::move(user));
  };
}

void addKeyServices(SynchronizationGovernorCollaborators& with, const ServiceContainer& container) {
  if (container.isRegistered<keys::DekPrefetchService>()) {
    std::weak_ptr<keys::DekPrefetchService> prefetch = container.resolve<keys::DekPrefetchService>();
    with.enqueueEpochsForPrefetch = [prefetch](std::vector<nlohmann::json> rows) -> Task<void> {
      if (auto held = prefetch.lock()) co_await held->enqueueFromEpochsDelta(std::move(rows));
    };
  }
  if (container.isRegistered<keys::EpochKeyManager>()) {
    std::weak_ptr<keys::EpochKeyManager> keys = container.resolve<keys::EpochKeyManager>();
    with.currentUserId = [keys]() -> Task<std::optional<std::string>> {
      auto held = keys.lock();
      if (!held) co_return std::nullopt;
      co_return co_await held->getCurrentUserId();
    };
  }
  if (container.isRegistered<KeyWrapRemoteService>()) {
    std::shared_ptr<KeyWrapRemoteService> remote = container.resolve<KeyWrapRemoteService>();
    with.fetchActivePersonalDekId = [remote](std::string userId) { return remote->fetchActivePersonalDekId(userId); };
    with.fetchActiveWorkspaceDekId = [remote](std::string workspaceId) {
      return remote->fetchActiveWorkspaceDekId(std::move(workspaceId));
    };
  }
  if (container.isRegistered<journals::PersonalAccessReconciliationJournalStore>()) {
    auto journal = container.resolve<journals::PersonalAccessReconciliationJournalStore>();
    with.readSuppressedContentKeyIds = [journal]() { return journal->readSuppressedContentKeyIds(); };
  }
  if (container.isRegistered<FilesystemKeyStore>()) {
    std::weak_ptr<FilesystemKeyStore> folderKeys = container.resolve<FilesystemKeyStore>();
    with.copyStoredRecoveryWrapsToFilesystem = [folderKeys]() -> Task<void> {
      if (auto held = folderKeys.lock()) co_await held->copyStoredRecoveryWrapsToFilesystem();
    };
  }
}

class GovernorRuntimeSyncCoordinator final : public RuntimeSyncCoordinator {
 public:
  explicit GovernorRuntimeSyncCoordinator(std::shared_ptr<SynchronizationGovernor> governor)
      : governor_(std::move(governor)) {}

  Task<void> initializeDeferred(Duration syncInterval, DeferredStart onStart) override {
    return governor_->deferredInit(syncInterval, std::move(onStart));
  }
  Task<void> start() override { return governor_->start(); }
  Task<void> sync() override { return governor_->triggerSync(); }
  Subscription subscribeEvents(std::function<void(const SyncEvent&)> listener) override {
    return governor_->eventPipe()->listen(
        [listener = std::move(listener)](const qv::SyncEvent& event) { listener(std::any(event)); });
  }

 private:
  std::shared_ptr<SynchronizationGovernor> governor_;
};

class SettingsRuntimeSyncState final : public RuntimeSyncState {
 public:
  SettingsRuntimeSyncState(std::shared_ptr<SynchronizationBloc> settings,
                           std::function<std::shared_ptr<RuntimeEpochStore>()> epochStore,
                           std::shared_ptr<AppLogger> logger)
      : settings_(std::move(settings)), epoch_store_(std::move(epochStore)), logger_(std::move(logger)) {}

  Task<bool> personalSyncStartupIsHeld() override {
    bool held = false;
    try {
      co_await settings_->assertOrdinarySyncAllowed();
    } catch (const LocalRecoveryPendingException&) {
      held = true;
    } catch (const journals::PersonalRecoveryRollbackMutationBlocked&) {
      held = true;
    } catch (const PersonalAuthorityReconstructionSyncException&) {
      held = true;
    } catch (const crypto::PersonalAccessSetupIncomplete&) {
      held = true;
    } catch (const access::PersonalAccessReconciliationRequired&) {
      held = true;
    }
    co_return held;
  }

  void suspendHttpSync() override {
    auto logger = logger_;
    detach(settings_->suspendHttpSync(), [logger](std::exception_ptr) {
      if (logger) logger->warning("[SYNC] HTTP sync could not be suspended");
    });
  }

  Task<void> handleSyncEvent(const RuntimeSyncCoordinator::SyncEvent& event, const std::string& nodeId) override {
    const qv::SyncEvent* syncEvent = std::any_cast<qv::SyncEvent>(&event);
    if (!syncEvent) co_return;
    const qv::SyncEvent copy = *syncEvent;
    std::shared_ptr<RuntimeEpochStore> store = epoch_store_ ? epoch_store_() : nullptr;
    std::function<void()> refreshEpochs = [store] {
      if (store) store->resubscribeEpochStreams(true);
    };
    co_await settings_->eventPipeListener(copy, refreshEpochs, *logger_, nodeId);
  }

 private:
  std::shared_ptr<SynchronizationBloc> settings_;
  std::function<std::shared_ptr<RuntimeEpochStore>()> epoch_store_;
  std::shared_ptr<AppLogger> logger_;
};

}  // namespace

void registerSyncGovernor(const SessionServicesContext& context) {
  ServiceContainer& container = *context.container;
  SynchronizationGovernorCollaborators with;
  with.database = context.database;
  with.settings = container.resolve<SynchronizationBloc>();
  with.api = container.resolve<QuillvaneApiService>();
  with.log = context.logger;
  with.secureStorage = context.sessionStorage;
  with.clock = &DiSession::clock();
  addUserServices(with, container);
  addKeyServices(with, container);
  with.addHttpServices = addContainerHttpServices;
  auto governor = std::make_shared<SynchronizationGovernor>(std::move(with));
  container.registerInstance(governor);
  container.registerInstance<NetworkSyncStateRefresher>(governor);
}

std::shared_ptr<RuntimeSyncCoordinator> runtimeSyncCoordinatorOf(std::shared_ptr<SynchronizationGovernor> governor) {
  return std::make_shared<GovernorRuntimeSyncCoordinator>(std::move(governor));
}

std::shared_ptr<RuntimeSyncState> runtimeSyncStateOf(std::shared_ptr<SynchronizationBloc> settings,
                                                     std::function<std::shared_ptr<RuntimeEpochStore>()> epochStore,
                                                     std::shared_ptr<AppLogger> logger) {
  return std::make_shared<SettingsRuntimeSyncState>(std::move(settings), std::move(epochStore), std::move(logger));
}

std::function<Task<bool>()> personalSyncRequestOf(std::weak_ptr<SynchronizationGovernor> governor) {
  return [governor]() -> Task<bool> {
    auto held = governor.lock();
    if (!held) co_return false;
    co_return co_await held->runPersonalSyncPass();
  };
}

Task<void> stopSyncGovernor() {
  auto governor = Di::find<SynchronizationGovernor>();
  if (governor) co_await governor->stop();
}

}  // namespace qv
