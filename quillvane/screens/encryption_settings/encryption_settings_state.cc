#include "quillvane/screens/encryption_settings/encryption_settings_state.h"

#include <set>
#include <utility>
#include <vector>

#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/di/di.h"
#include "quillvane/screens/encryption_settings/encryption_settings_dialogs.h"
#include "quillvane/screens/encryption_settings/encryption_settings_hooks.h"
#include "quillvane/screens/encryption_settings/umk_resolution.h"
#include "quillvane/services/epochs/protection/epoch_migration_service.h"
#include "quillvane/services/epochs/reencryption/historical_reencryption_orchestrator.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/provisioning/epoch_key_provisioning_service.h"
#include "quillvane/services/recovery/local_personal_crypto_reset_orchestrator.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"
#include "quillvane_crypto/random_source.h"

namespace qv::encryption_settings {

namespace {

constexpr char kTeamAccessNotAvailable[] = "Team Access refresh is not available in this context.";
constexpr char kTeamAccessStillPending[] =
    "Workspace access is visible, but Team Access is still pending on this device.";
constexpr char kTeamAccessUpToDate[] = "Team Access is up to date.";
constexpr char kTeamAccessRefreshFailed[] =
    "Could not refresh Team Access. Your current access remains unchanged; check the affected workspace status "
    "and try again.";

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += ",";
    text += part;
  }
  return text;
}

std::shared_ptr<access::PersonalAccessMethodManager> builtAccessMethodManager(
    const std::shared_ptr<keys::EpochKeyManager>& keyManager, const std::shared_ptr<SynchronizationBloc>& sync) {
  access::PersonalAccessMethodManager::Collaborators with;
  with.keyManager = keyManager;
  with.isHttpSyncEnabled = [sync] { return sync->isHttpSyncEnabled(); };
  with.getSyncRoot = [sync] { return sync->getSyncRoot(); };
  with.keyProvisioningService = Di::find<keys::EpochKeyProvisioningService>();
  with.filesystemKeyStore = Di::find<FilesystemKeyStore>();
  with.secureRandom = &crypto::SecureRandom::instance();
  return std::make_shared<access::PersonalAccessMethodManager>(std::move(with));
}

}  // namespace

EncryptionSettingsServices EncryptionSettingsServices::fromContainer() {
  ServiceContainer& container = Di::container();
  EncryptionSettingsServices services;
  services.epochs = container.resolve<EpochsBloc>();
  services.keyManager = container.resolve<keys::EpochKeyManager>();
  services.sync = container.resolve<SynchronizationBloc>();
  services.migration = container.resolve<epochs::EpochMigrationService>();
  services.log = container.resolve<AppLogger>();
  services.accessMethods = Di::find<access::PersonalAccessMethodManager>();
  if (!services.accessMethods) services.accessMethods = builtAccessMethodManager(services.keyManager, services.sync);
  try {
    services.desktopAccess = container.resolve<access::DesktopAccessOrchestrator>();
  } catch (...) {
    services.desktopAccess = nullptr;
  }
  services.historicalReencryption = Di::find<epochs::HistoricalReencryptionOrchestrator>();
  services.localRekey = Di::find<recovery::LocalPersonalCryptoResetOrchestrator>();
  services.dialogs = dialogsOrCancelled(Di::find<EncryptionSettingsDialogs>());
  services.actions = Di::find<EncryptionSettingsActions>();
  if (!services.actions) services.actions = std::make_shared<NoEncryptionSettingsActions>();
  services.accessMethodSection = Di::find<AccessMethodSectionFactory>();
  return services;
}

EncryptionSettingsStatusSources EncryptionSettingsStatusSources::of(const EncryptionSettingsServices& services) {
  EncryptionSettingsStatusSources sources;
  std::shared_ptr<SynchronizationBloc> sync = services.sync;
  std::shared_ptr<keys::EpochKeyManager> keyManager = services.keyManager;
  sources.isAnySyncEnabled = [sync] { return sync->isAnySyncEnabled(); };
  sources.hasCurrentUmk = [keyManager]() -> Task<bool> {
    std::optional<keys::ResolvedKey> authoritative = co_await keyManager->authoritativeUmk();
    if (authoritative) co_return true;
    std::optional<keys::ResolvedKey> current = co_await resolveCurrentUmk(*keyManager);
    co_return current.has_value();
  };
  if (std::shared_ptr<access::DesktopAccessOrchestrator> desktop = services.desktopAccess) {
    sources.inspectAccessState = [desktop] { return desktop->inspectAccessState(); };
  }
  std::shared_ptr<access::PersonalAccessMethodManager> methods = services.accessMethods;
  sources.inspectInventory = [methods] { return methods->inspect(); };
  sources.inspectRecoveryHold = [sync] { return sync->inspectRecoveryPendingState(); };
  return sources;
}

access::DesktopPersonalAccessStatus personalStatusOf(const std::optional<access::DesktopAccessSnapshot>& snapshot,
                                                     bool hasCurrentUmk) {
  if (snapshot) return snapshot->personalStatus;
  return hasCurrentUmk ? access::DesktopPersonalAccessStatus::availableOnDevice
                       : access::DesktopPersonalAccessStatus::unavailable;
}

bool inventoryNotEmpty(const access::PersonalAccessMethodInventory& inventory) {
  return !inventory.currentMethods.empty() || !inventory.olderMethods.empty() || !inventory.legacyRecords.empty() ||
         !inventory.refreshErrors.empty();
}

std::string inventoryLogLine(const access::PersonalAccessMethodInventory& inventory) {
  std::vector<std::string> reasons;
  std::set<std::string> seen;
  for (const crypto::LegacyRecoveryWrapRecord& record : inventory.legacyRecords) {
    if (seen.insert(record.reason).second) reasons.push_back(record.reason);
  }
  std::vector<std::string> failed;
  for (const auto& [target, message] : inventory.refreshErrors) failed.push_back(target);
  return "[Access methods] inventory current=" + std::to_string(inventory.currentMethods.size()) +
         " historical=" + std::to_string(inventory.olderMethods.size()) +
         " unclassified=" + std::to_string(inventory.legacyRecords.size()) + " reasons=" + joined(reasons) +
         " failed_targets=" + joined(failed);
}

std::string teamAccessRefreshMessage(const access::DesktopAccessSyncResult& result) {
  int refreshed = 0;
  int pending = 0;
  for (const access::DesktopAccessWorkspaceResult& workspace : result.workspaceResults) {
    switch (workspace.outcome) {
      case access::DesktopAccessWorkspaceOutcome::importedExisting:
      case access::DesktopAccessWorkspaceOutcome::bootstrappedAdmin:
      case access::DesktopAccessWorkspaceOutcome::alreadyAvailable:
        ++refreshed;
        break;
      case access::DesktopAccessWorkspaceOutcome::memberPending:
        ++pending;
        break;
      case access::DesktopAccessWorkspaceOutcome::failed:
        break;
    }
  }
  if (refreshed >= 1) {
    return "Team Access refreshed for " + std::to_string(refreshed) + " workspace" + (refreshed == 1 ? "" : "s") + ".";
  }
  if (pending >= 1) return kTeamAccessStillPending;
  return kTeamAccessUpToDate;
}

EncryptionSettingsState::EncryptionSettingsState(EncryptionSettingsServices services,
                                                 EncryptionSettingsStatusSources sources)
    : services_(std::move(services)), sources_(std::move(sources)) {}

void EncryptionSettingsState::setLoading(bool loading) {
  loading_ = loading;
  changed();
}

void EncryptionSettingsState::setHasCurrentUmk(bool hasCurrentUmk) {
  has_current_umk_ = hasCurrentUmk;
  changed();
}

void EncryptionSettingsState::changed() {
  if (isMounted()) changes_.notifyListeners();
}

Task<void> EncryptionSettingsState::loadStatus() {
  std::shared_ptr<EncryptionSettingsState> self = shared_from_this();
  if (load_running_) {
    // The running load may have read its sources before the change that
    // asked for this one: one more load after it covers every such caller.
    if (!follow_up_) follow_up_ = std::make_shared<Completer<void>>();
    std::shared_ptr<Completer<void>> covered = follow_up_;
    Task<void> done = covered->future();
    co_await std::move(done);
    co_return;
  }
  load_running_ = true;
  co_await runOneLoad();
  while (follow_up_) {
    std::shared_ptr<Completer<void>> serving = std::move(follow_up_);
    follow_up_ = nullptr;
    co_await runOneLoad();
    serving->complete();
  }
  load_running_ = false;
}

Task<void> EncryptionSettingsState::runOneLoad() {
  std::shared_ptr<EncryptionSettingsState> self = shared_from_this();
  setLoading(true);
  bool failed = false;
  try {
    const bool anySync = co_await sources_.isAnySyncEnabled();
    const bool umk = co_await sources_.hasCurrentUmk();
    std::optional<access::DesktopAccessSnapshot> snapshot;
    if (sources_.inspectAccessState) {
      access::DesktopAccessSnapshot inspected = co_await sources_.inspectAccessState();
      snapshot = std::move(inspected);
    }
    access::PersonalAccessMethodInventory inventory = co_await sources_.inspectInventory();
    if (services_.log) services_.log->info(inventoryLogLine(inventory));
    recovery_hold::LocalRecoveryPendingInspection inspection = co_await sources_.inspectRecoveryHold();
    ++loads_finished_;
    if (isMounted()) {
      has_current_umk_ = umk;
      any_sync_enabled_ = anySync;
      snapshot_ = std::move(snapshot);
      inventory_ = std::move(inventory);
      inspection_ = std::move(inspection);
      loading_ = false;
      changed();
    }
  } catch (...) {
    failed = true;
  }
  if (failed) co_await applyFailedLoad();
}

Task<void> EncryptionSettingsState::applyFailedLoad() {
  if (!isMounted()) {
    ++loads_finished_;
    co_return;
  }
  bool anySync = false;
  try {
    anySync = co_await sources_.isAnySyncEnabled();
  } catch (...) {
    anySync = any_sync_enabled_;
  }
  ++loads_finished_;
  if (!isMounted()) co_return;
  has_current_umk_ = false;
  any_sync_enabled_ = anySync;
  snapshot_.reset();
  loading_ = false;
  changed();
}

Task<void> EncryptionSettingsState::refreshTeamAccess() {
  std::shared_ptr<EncryptionSettingsState> self = shared_from_this();
  team_access_refreshing_ = true;
  changed();
  try {
    if (!services_.desktopAccess) {
      co_await loadStatus();
      if (isMounted()) showMessage(kTeamAccessNotAvailable);
    } else {
      access::DesktopAccessSyncResult result = co_await services_.desktopAccess->synchronizeTeamAccess();
      co_await loadStatus();
      if (isMounted()) showMessage(teamAccessRefreshMessage(result));
    }
  } catch (...) {
    if (isMounted()) showError(kTeamAccessRefreshFailed);
  }
  if (isMounted()) {
    team_access_refreshing_ = false;
    changed();
  }
}

void EncryptionSettingsState::showMessage(std::string message, AppSnackBarSeverity severity,
                                          std::optional<std::chrono::milliseconds> displayTime) {
  if (!isMounted()) return;
  showAppSnackBar(*context_, SnackBarMessage{std::move(message), severity, displayTime});
}

}  // namespace qv::encryption_settings
