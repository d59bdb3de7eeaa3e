// The state of the "Data access" page: the collaborators it resolved once,
// what the last status load found, and the flags its actions set. The view
// draws from it; the page's actions and the access-method operations run on
// it (they hold it through a std::shared_ptr, so it outlives the view while
// they wait, and test isMounted() after every wait).
//
// Promises: status loads run one at a time; a load asked for while one runs
// is served by one more load after it, and every caller returns once a load
// that started after its call has finished, so an older result never
// replaces a newer one. Nothing is drawn or shown once the view is gone.
// Loop thread only.
#pragma once

#include <gtkmm.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/completer.h"
#include "base/async/notifier.h"
#include "base/async/task.h"
#include "quillvane/services/access/desktop_access_orchestrator.h"
#include "quillvane/services/access/personal_access_method_manager.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_inspection.h"
#include "quillvane/widgets/snack_bar/snack_bar_queue.h"

namespace qv {
class AppLogger;
class EpochsBloc;
class SynchronizationBloc;
namespace keys {
class EpochKeyManager;
}
namespace epochs {
class EpochMigrationService;
class HistoricalReencryptionOrchestrator;
}  // namespace epochs
namespace recovery {
class LocalPersonalCryptoResetOrchestrator;
}
}  // namespace qv

namespace qv::encryption_settings {

class EncryptionSettingsDialogs;
class EncryptionSettingsActions;
class AccessMethodSectionFactory;

// The page's collaborators. The first six are required by the page built
// from the container; the rest may be absent.
struct EncryptionSettingsServices {
  std::shared_ptr<EpochsBloc> epochs;
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  std::shared_ptr<SynchronizationBloc> sync;
  std::shared_ptr<epochs::EpochMigrationService> migration;
  std::shared_ptr<AppLogger> log;
  std::shared_ptr<access::PersonalAccessMethodManager> accessMethods;
  std::shared_ptr<access::DesktopAccessOrchestrator> desktopAccess;
  std::shared_ptr<epochs::HistoricalReencryptionOrchestrator> historicalReencryption;
  std::shared_ptr<recovery::LocalPersonalCryptoResetOrchestrator> localRekey;
  // The unlock and set-up dialogs; the cancelling stand-in when none is registered.
  std::shared_ptr<EncryptionSettingsDialogs> dialogs;
  // What the page's buttons run; the stand-in that does nothing when none is registered.
  std::shared_ptr<EncryptionSettingsActions> actions;
  // Builds the "Access methods" section; the section is left out when none is registered.
  std::shared_ptr<AccessMethodSectionFactory> accessMethodSection;

  // From the service container: the required ones must be registered (throws
  // otherwise); the access method manager is built when none is registered.
  static EncryptionSettingsServices fromContainer();
};

// Where one status load reads from. Each may throw; the load then shows the
// page as for a device without a current UMK and without a snapshot.
struct EncryptionSettingsStatusSources {
  std::function<Task<bool>()> isAnySyncEnabled;
  // Whether a current UMK can be resolved on this device.
  std::function<Task<bool>()> hasCurrentUmk;
  // Empty without a desktop access orchestrator: no snapshot.
  std::function<Task<access::DesktopAccessSnapshot>()> inspectAccessState;
  std::function<Task<access::PersonalAccessMethodInventory>()> inspectInventory;
  std::function<Task<recovery_hold::LocalRecoveryPendingInspection>()> inspectRecoveryHold;

  // The services' own queries.
  static EncryptionSettingsStatusSources of(const EncryptionSettingsServices& services);
};

// The Personal status the page shows: the snapshot's, else availableOnDevice
// with a current UMK and unavailable without.
access::DesktopPersonalAccessStatus personalStatusOf(const std::optional<access::DesktopAccessSnapshot>& snapshot,
                                                     bool hasCurrentUmk);
// At least one current or older method, legacy record or refresh error.
bool inventoryNotEmpty(const access::PersonalAccessMethodInventory& inventory);
// "[Access methods] inventory current=… historical=… unclassified=… reasons=… failed_targets=…".
std::string inventoryLogLine(const access::PersonalAccessMethodInventory& inventory);

// The Team Access refresh's message for what the synchronisation did.
std::string teamAccessRefreshMessage(const access::DesktopAccessSyncResult& result);

class EncryptionSettingsState : public std::enable_shared_from_this<EncryptionSettingsState> {
 public:
  EncryptionSettingsState(EncryptionSettingsServices services, EncryptionSettingsStatusSources sources);
  EncryptionSettingsState(const EncryptionSettingsState&) = delete;
  EncryptionSettingsState& operator=(const EncryptionSettingsState&) = delete;

  const EncryptionSettingsServices& services() const { return services_; }

  // --- What the last load found
  bool hasCurrentUmk() const { return has_current_umk_; }
  bool isAnySyncEnabled() const { return any_sync_enabled_; }
  bool isLoading() const { return loading_; }
  const std::optional<access::DesktopAccessSnapshot>& snapshot() const { return snapshot_; }
  const access::PersonalAccessMethodInventory& inventory() const { return inventory_; }
  const recovery_hold::LocalRecoveryPendingInspection& recoveryInspection() const { return inspection_; }
  bool isTeamAccessRefreshing() const { return team_access_refreshing_; }

  // --- Derived
  access::DesktopPersonalAccessStatus personalStatus() const { return personalStatusOf(snapshot_, has_current_umk_); }
  bool isInventoryNotEmpty() const { return inventoryNotEmpty(inventory_); }
  bool isRecoveryPending() const { return inspection_.reason != recovery_hold::LocalRecoveryBlockerReason::none; }

  // --- What the actions set; each redraws the page
  void setLoading(bool loading);
  void setHasCurrentUmk(bool hasCurrentUmk);

  // --- Work; neither reports a failure to its caller
  // Returns once a load that started after this call has finished.
  Task<void> loadStatus();
  // The Team Access card's action: synchronises Team Access, reloads and
  // says how it went.
  Task<void> refreshTeamAccess();

  // --- The page the state is shown on
  // False once the view is gone; test it after every wait.
  bool isMounted() const { return context_ != nullptr; }
  // A widget of the page, for a dialog's parent or a snack bar; nullptr once
  // the view is gone.
  Gtk::Widget* context() const { return context_; }
  // A transient message at the bottom of the page (4 s unless given);
  // nothing once the view is gone.
  void showMessage(std::string message, AppSnackBarSeverity severity = AppSnackBarSeverity::info,
                   std::optional<std::chrono::milliseconds> displayTime = std::nullopt);
  void showError(std::string message, std::optional<std::chrono::milliseconds> displayTime = std::nullopt) {
    showMessage(std::move(message), AppSnackBarSeverity::error, displayTime);
  }
  // Hears every change that needs a redraw.
  ChangeNotifier& changes() { return changes_; }

  // The view attaches itself once shown and detaches when it goes.
  void attach(Gtk::Widget& context) { context_ = &context; }
  void detach() { context_ = nullptr; }

  // Loads finished so far (tests).
  int loadsFinished() const { return loads_finished_; }

 private:
  Task<void> runOneLoad();
  Task<void> applyFailedLoad();
  void changed();

  EncryptionSettingsServices services_;
  EncryptionSettingsStatusSources sources_;
  Gtk::Widget* context_ = nullptr;
  ChangeNotifier changes_;

  bool has_current_umk_ = false;
  bool any_sync_enabled_ = false;
  bool loading_ = true;
  std::optional<access::DesktopAccessSnapshot> snapshot_;
  access::PersonalAccessMethodInventory inventory_;
  recovery_hold::LocalRecoveryPendingInspection inspection_;
  bool team_access_refreshing_ = false;

  bool load_running_ = false;
  // Set while a follow-up load is owed; completed once it has run.
  std::shared_ptr<Completer<void>> follow_up_;
  int loads_finished_ = 0;
};

}  // namespace qv::encryption_settings
