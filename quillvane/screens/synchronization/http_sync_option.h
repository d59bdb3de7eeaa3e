// The HTTP sync section of the sync screen, without its widgets. It owns the
// section's state and the flows behind its switch and its "Reset Sync State"
// button: turning off writes the setting at once; turning on first checks
// the account's access and the protection of local data (asking the user
// through dialogs where needed), then writes the setting, publishes pending
// key wraps and starts the HTTP transport. A failure leaves sync where it
// was (a retired Team key met while turning on keeps it on) and explains
// itself. The section also follows sync events to clear or raise notices.
// Loop thread only. Create with create(); dispose() when the section goes
// away, after which no result changes anything.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/subscription.h"
#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/screens/encryption_settings/encryption_settings_dialogs.h"
#include "quillvane/services/access/personal_access_reconciliation_unlock_required.h"
#include "quillvane/services/recovery/personal_crypto_diagnostic.h"
#include "quillvane/services/runtime/personal_authority_lifecycle.h"
#include "quillvane/synchronization/http/network_sync.h"
#include "quillvane/synchronization/sync_event.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane/widgets/snack_bar/snack_bar_queue.h"

namespace qv {

class SynchronizationBloc;
class SynchronizationGovernor;
namespace keys {
class EpochKeyManager;
class EpochKeyProvisioningService;
}  // namespace keys
namespace epochs {
class EpochMigrationService;
class HistoricalReencryptionBackgroundRunner;
}  // namespace epochs

namespace synchronization {

inline constexpr Duration kPlaintextMigrationWaitLimit = std::chrono::seconds(120);
inline constexpr Duration kPlaintextMigrationPollInterval = std::chrono::milliseconds(150);

inline constexpr char kAccountAccessUnverifiedMessage[] =
    "Account access could not be verified. Check Data access and try again. Sync stays off.";
inline constexpr char kAccessSetupUnfinishedMessage[] =
    "Access setup is unfinished. Use Finish setup above. Unlock your original access key in Data access if needed.";
inline constexpr char kDataProtectionCheckFailedMessage[] =
    "Could not complete the data protection check. Check the connection to the portal and try again. Sync stays "
    "off.";
inline constexpr char kResetFailedMessage[] = "Could not reset sync. Check your connection and try again.";
inline constexpr char kSessionExpiredEventMessage[] =
    "Authentication failed. Your session may have expired, please sign in again.";

enum class PlaintextProtectionAction { cancel, openSettings, encryptNow };

// Access set-up with work left that the user must unlock to continue.
using access::PersonalAccessReconciliationUnlockRequired;

// The reconciliation of an interrupted access set-up, resumed before sync.
class PersonalAccessReconciliationCoordinator {
 public:
  virtual ~PersonalAccessReconciliationCoordinator() = default;
  // Throws PersonalAccessReconciliationUnlockRequired when it needs the user.
  virtual Task<void> resume() = 0;
};

// What the flow needs of the key manager.
struct HttpSyncKeyAccess {
  std::function<Task<void>()> warmup;
  std::function<Task<bool>()> isPersonalAccessSetupIncomplete;
  // True when a current user master key resolves.
  std::function<Task<bool>()> resolvesCurrentUserMasterKey;
  std::function<Task<void>()> assertPersonalAccessSetupComplete;
  // The stored wraps the server lacks; empty without a provisioning service.
  std::function<sync::http::PendingWrapSources()> pendingWraps;
};
HttpSyncKeyAccess httpSyncKeyAccessFrom(std::shared_ptr<keys::EpochKeyManager> keyManager,
                                        std::shared_ptr<keys::EpochKeyProvisioningService> provisioning);

// What the flow needs of the plaintext migration.
struct PlaintextMigration {
  std::function<Task<std::int64_t>()> countPlaintextEpochs;
  // False when nothing was started (nothing to do, or one runs).
  std::function<Task<bool>()> start;
  // Running or paused.
  std::function<bool()> isInProgress;
};
PlaintextMigration plaintextMigrationFrom(std::shared_ptr<epochs::EpochMigrationService> migration);

// What the flow needs of the sync governor.
struct HttpSyncTransport {
  std::function<std::string()> nodeId;
  std::function<Task<void>()> refreshNetworkSyncState;
  std::function<Task<std::optional<std::string>>()> resetHttpSync;
  std::shared_ptr<SyncEventPipe> events;
};
HttpSyncTransport httpSyncTransportFrom(std::shared_ptr<SynchronizationGovernor> governor);

struct HttpSyncOptionCollaborators {
  std::shared_ptr<SynchronizationBloc> settings;
  HttpSyncTransport transport;
  HttpSyncKeyAccess keys;
  PlaintextMigration migration;
  std::shared_ptr<AppLogger> log;
  // Each absent when the session has none.
  std::shared_ptr<PersonalAuthorityReconstructionLifecycle> lifecycle;
  std::shared_ptr<PersonalAccessReconciliationCoordinator> reconciliation;
  // Confirms this device holds the account's current user master key.
  std::function<Task<bool>()> confirmExistingDeviceForHttpSync;
  std::function<Task<void>()> runHistoricalReencryptionOnce;
  std::shared_ptr<encryption_settings::EncryptionSettingsDialogs> dialogs;
};

// The state the view is built from.
struct HttpSyncOptionState {
  bool enabled = false;
  bool active = false;
  bool suspended = false;
  bool busy = true;
  bool retiredKeyNotice = false;
  std::optional<std::string> errorMessage = std::nullopt;
  std::optional<recovery::PersonalCryptoDiagnostic> diagnostic = std::nullopt;

  // The switch row's subtitle.
  std::string subtitle() const;
  bool showsResetButton() const { return enabled && !suspended && !busy; }
};

// The view's side: snack bars, the section's own two dialogs and a rebuild
// after every state change. The widget is the context the dialogs open over.
class HttpSyncOptionPresenter {
 public:
  virtual ~HttpSyncOptionPresenter() = default;
  virtual void rebuild() = 0;
  virtual void showSnackBar(const std::string& message, AppSnackBarSeverity severity) = 0;
  virtual Task<PlaintextProtectionAction> showPlaintextProtectionDialog(std::int64_t plaintextCount) = 0;
  // True for a confirmed reset.
  virtual Task<bool> showResetHttpSyncDialog() = 0;
  virtual Gtk::Widget* dialogContext() { return nullptr; }
};

class HttpSyncOption : public std::enable_shared_from_this<HttpSyncOption> {
 public:
  static std::shared_ptr<HttpSyncOption> create(HttpSyncOptionCollaborators with, HttpSyncOptionPresenter& presenter);
  ~HttpSyncOption();
  HttpSyncOption(const HttpSyncOption&) = delete;
  HttpSyncOption& operator=(const HttpSyncOption&) = delete;

  // Subscribes to the event pipe and loads the initial state.
  Task<void> show();
  // The section went away: the subscription ends and later results change nothing.
  void dispose();
  bool isShown() const { return shown_; }

  const HttpSyncOptionState& state() const { return state_; }
  // True while a preparation, an apply or a reset runs.
  bool isWorking() const { return preparing_ || state_.busy; }

  // The switch's handler; ignored while busy or while a preparation runs.
  Task<void> toggle(bool value);
  // The "Reset Sync State" button.
  Task<void> resetCursor();

  // The failure texts, as the section shows them.
  static std::string httpSyncFailureMessage(const std::exception_ptr& error, bool value);
  static std::string httpAuthorityFailureMessage(const PersonalAuthorityStatus& status);

 private:
  HttpSyncOption(HttpSyncOptionCollaborators with, HttpSyncOptionPresenter& presenter);

  Task<void> loadInitial();
  void update(const std::function<void(HttpSyncOptionState&)>& change);

  // --- Enablement
  Task<void> prepareAndToggle(bool value);
  Task<bool> prepareAuthority();
  Task<bool> resumeReconciliation();
  Task<bool> isEncryptionConfigured();
  Task<bool> setUpMissingAccess();
  Task<bool> confirmAccessSetElsewhere();
  Task<bool> setUpFirstAccess();
  Task<bool> onboardForSync();
  Task<void> refreshAdmissionAfterSetup(PersonalAuthorityReconstructionLifecycle* lifecycle);
  Task<void> migratePlaintextEpochs();
  Task<bool> ensureLocalDataProtectedBeforeSync();
  Task<bool> runMigrationToCompletion(std::int64_t plaintextCount);
  std::string failureOfPreparation(const std::exception_ptr& error) const;

  // --- Applying
  Task<void> applyEnabled(bool value);
  Task<void> writeAndApply(bool value);
  Task<std::optional<bool>> restorePreviousPosition(bool value);
  Task<void> runHistoricalReencryptionRecovery();

  // --- Events
  void handleSyncEvent(const SyncEvent& event);

  HttpSyncOptionCollaborators with_;
  HttpSyncOptionPresenter& presenter_;
  HttpSyncOptionState state_;
  bool shown_ = false;
  bool preparing_ = false;
  Subscription events_;
};

// Publishes the pending recovery and data-key wraps before HTTP sync runs.
// Only the recovery-hold check may throw; the rest is logged.
Task<void> uploadPendingHttpSyncWraps(SynchronizationBloc& settings, const HttpSyncKeyAccess& keys, AppLogger& log);

// Runs the HTTP admission again after an access set-up: the lifecycle's
// check, then the settings' guard. Both may throw.
Task<void> refreshPersonalAccessSetupHttpAdmission(PersonalAuthorityReconstructionLifecycle& lifecycle,
                                                   SynchronizationBloc& settings);

// The diagnostic an error carries, when it carries one.
std::optional<recovery::PersonalCryptoDiagnostic> diagnosticFromError(const std::exception_ptr& error);
bool isRetiredDekUploadBlock(const std::exception_ptr& error);

}  // namespace synchronization
}  // namespace qv
