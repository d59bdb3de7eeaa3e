// The sync screen's collaborators from the session's service container.
#include <any>
#include <utility>

#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/di/di.h"
#include "quillvane/screens/synchronization/synchronization_view.h"
#include "quillvane/screens/tracker/tracker_folder_picker.h"
#include "quillvane/services/access/personal_access_reconciliation_coordinator.h"
#include "quillvane/services/epochs/protection/epoch_migration_service.h"
#include "quillvane/services/epochs/reencryption/historical_reencryption_background_runner.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/provisioning/epoch_key_provisioning_service.h"
#include "quillvane/services/navigation/navigation_service.h"
#include "quillvane/services/runtime/personal_authority_lifecycle.h"
#include "quillvane/synchronization/synchronization_governor.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/database/database.h"

namespace qv::synchronization {

namespace {

// Configured exactly when the set-up is complete and a current user master
// key resolves, directly or as the key of a private Epoch.
Task<bool> encryptionConfigured(std::shared_ptr<keys::EpochKeyManager> keys) {
  co_await keys->warmup();
  const bool incomplete = co_await keys->isPersonalAccessSetupIncomplete();
  if (incomplete) co_return false;
  Task<std::optional<keys::ResolvedKey>> resolvingUmk = keys->resolveUmk();
  std::optional<keys::ResolvedKey> umk = co_await std::move(resolvingUmk);
  if (umk) co_return true;
  schema::EpochEntity probe;
  probe.visibility = "private";
  Task<std::optional<keys::ResolvedKey>> resolving = keys->resolveForEpoch(probe);
  std::optional<keys::ResolvedKey> forEpoch = co_await std::move(resolving);
  co_return forEpoch.has_value();
}

// The switch's step 2: the session's access reconciliation, resumed.
class ReconciliationResume final : public PersonalAccessReconciliationCoordinator {
 public:
  explicit ReconciliationResume(std::shared_ptr<access::PersonalAccessReconciliationCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}
  Task<void> resume() override { co_await coordinator_->resume(); }

 private:
  std::shared_ptr<access::PersonalAccessReconciliationCoordinator> coordinator_;
};

Task<void> runOnce(std::shared_ptr<epochs::HistoricalReencryptionBackgroundRunner> runner) {
  co_await runner->runOnce();
}

HttpSyncOptionCollaborators httpCollaborators(std::shared_ptr<SynchronizationBloc> settings,
                                              std::shared_ptr<SynchronizationGovernor> governor,
                                              std::shared_ptr<keys::EpochKeyManager> keys,
                                              std::shared_ptr<encryption_settings::EncryptionSettingsDialogs> dialogs) {
  HttpSyncOptionCollaborators with;
  with.settings = settings;
  with.transport = httpSyncTransportFrom(governor);
  auto provisioning = Di::find<keys::EpochKeyProvisioningService>();
  with.keys = httpSyncKeyAccessFrom(keys, provisioning);
  if (auto migration = Di::find<epochs::EpochMigrationService>()) {
    with.migration = plaintextMigrationFrom(migration);
  } else {
    with.migration.countPlaintextEpochs = []() -> Task<std::int64_t> { co_return 0; };
    with.migration.start = []() -> Task<bool> { co_return false; };
    with.migration.isInProgress = [] { return false; };
  }
  with.log = resolveLoggerOrFallback();
  with.lifecycle = Di::find<PersonalAuthorityReconstructionLifecycle>();
  if (auto reconciliation = Di::find<access::PersonalAccessReconciliationCoordinator>()) {
    with.reconciliation = std::make_shared<ReconciliationResume>(std::move(reconciliation));
  }
  if (provisioning) {
    with.confirmExistingDeviceForHttpSync = [provisioning] { return provisioning->confirmExistingDeviceForHttpSync(); };
  }
  if (auto runner = Di::find<epochs::HistoricalReencryptionBackgroundRunner>()) {
    with.runHistoricalReencryptionOnce = [runner] { return runOnce(runner); };
  }
  with.dialogs = std::move(dialogs);
  return with;
}

FolderChooser platformChooser() {
  return [](platform::FolderChooserOptions options) -> Task<std::optional<std::string>> {
    FolderPicker pick = platformFolderPicker(std::move(options));
    Task<std::optional<std::filesystem::path>> picking = pick();
    std::optional<std::filesystem::path> chosen = co_await std::move(picking);
    if (!chosen) co_return std::nullopt;
    co_return chosen->string();
  };
}

}  // namespace

SynchronizationViewServices SynchronizationViewServices::fromContainer() {
  ServiceContainer& container = Di::container();
  std::shared_ptr<SynchronizationBloc> settings = container.resolve<SynchronizationBloc>();
  std::shared_ptr<SynchronizationGovernor> governor = container.resolve<SynchronizationGovernor>();
  std::shared_ptr<keys::EpochKeyManager> keys = container.resolve<keys::EpochKeyManager>();
  std::shared_ptr<encryption_settings::EncryptionSettingsDialogs> dialogs =
      encryption_settings::dialogsOrCancelled(Di::find<encryption_settings::EncryptionSettingsDialogs>());

  SynchronizationViewServices services;
  services.privacy.isAnySyncEnabled = [settings] { return settings->isAnySyncEnabled(); };
  services.privacy.isEncryptionConfigured = [keys] { return encryptionConfigured(keys); };
  services.privacy.settingsChanged = &settings->syncSettingsChanged();
  services.openDataAccess = []() -> Task<void> {
    auto navigation = Di::find<NavigationService>();
    if (!navigation) co_return;
    Task<std::any> closed = navigation->navigateTo("/encryption-settings");
    co_await std::move(closed);
  };
  services.notices = sessionSyncStatusNotices();
  services.updates = syncNoticeSourceFrom(governor, settings);
  services.http = httpCollaborators(settings, governor, keys, dialogs);
  services.folder = syncFolderPickerCollaboratorsFrom(settings, governor, keys, container, dialogs, platformChooser());
  services.syncRoot = [settings] { return settings->getSyncRoot(); };
  // The governor learns the node id when its transports are built, which a
  // session that does not sync yet has not done: the entry database has it.
  std::shared_ptr<schema::Database> database = Di::find<schema::Database>();
  services.nodeId = [governor, database] {
    if (!governor->nodeId().empty() || !database) return governor->nodeId();
    try {
      return database->nodeId();
    } catch (...) {
      return std::string();
    }
  };
  services.copyToClipboard = copyToGtkClipboard;
  services.closePage = [] {
    Glib::signal_idle().connect_once([] {
      if (auto navigation = Di::find<NavigationService>()) navigation->navigateBack();
    });
  };
  return services;
}

}  // namespace qv::synchronization
