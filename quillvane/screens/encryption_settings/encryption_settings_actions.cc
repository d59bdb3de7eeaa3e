#include "quillvane/screens/encryption_settings/encryption_settings_actions.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/async/detach.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/di/di.h"
#include "quillvane/screens/encryption_settings/encryption_settings_dialogs.h"
#include "quillvane/screens/encryption_settings/post_setup_migration.h"
#include "quillvane/screens/encryption_settings/protection_turn_off.h"
#include "quillvane/screens/encryption_settings/widgets/encryption_settings_confirm_dialog.h"
#include "quillvane/services/access/recovery_stage_telemetry.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/epochs/protection/epoch_migration_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane/services/runtime/personal_authority_lifecycle.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/database/database.h"

namespace qv::encryption_settings {

namespace {

using std::chrono::seconds;
using access::RecoveryStageMarker;

constexpr char kSyncActive[] = "Cannot disable data protection while synchronization is active. Please disable sync first.";
constexpr char kTurnOffTitle[] = "Turn off protection on this device";
constexpr char kTurnOffText[] =
    "This decrypts protected records currently stored on this device and removes local access material. It does not "
    "remove Personal Access or Team Access from your account or workspaces. This action cannot be undone.\n\nDo you "
    "want to continue?";
constexpr char kTurnOffButton[] = "Turn off protection";
constexpr char kDisabledNothingProtected[] = "Data protection disabled successfully";
constexpr char kTurnOffFailed[] =
    "Could not turn off protection on this device. Your access material remains in place; try again after resolving "
    "the affected records.";
constexpr char kRekeyUnavailable[] = "Local personal re-key is not available here.";
constexpr char kRekeyTitle[] = "Re-key local personal data?";
constexpr char kRekeyText[] =
    "This is a local escape hatch for Personal Access.\n\nQuillvane will first check that every personal record can "
    "be decrypted and create an encrypted profile backup. Nothing changes if that preparation fails.\n\nIf you "
    "continue, personal records will be re-encrypted under new Personal Access. Team records and Team Access will "
    "not be changed. All synchronization will remain off afterward until you explicitly reconcile this profile with "
    "a server or sync folder.";
constexpr char kApplyTitle[] = "Apply local personal re-key?";
constexpr char kMigrationDeferred[] =
    "Personal Access setup is still in progress. Local record migration has not started; check Data access and retry "
    "when setup is complete.";

std::string messageOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

bool isRecoveryPending(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const LocalRecoveryPendingException&) {
    return true;
  } catch (...) {
    return false;
  }
}

SynchronizationBloc& syncOf(const StatePtr& state) { return *state->services().sync; }
AppLogger& logOf(const StatePtr& state) { return *state->services().log; }

std::optional<std::string> folderOf(const StatePtr& state) {
  std::string root = syncOf(state).getSyncRoot();
  if (root.empty()) return std::nullopt;
  return root;
}

Task<void> holdCheck(const StatePtr& state) {
  Task<void> checking = syncOf(state).assertAutomaticWrapPublicationAllowed();
  co_await std::move(checking);
}

std::shared_ptr<EncryptionSettingsDialogs> dialogsOf(const StatePtr& state) {
  return dialogsOrCancelled(state->services().dialogs);
}

// The account's view of Personal Access changes with the keys gone (the
// card offers the unlock); a failed load shows the page as without a key.
Task<void> reloadAfterTurnOff(const StatePtr& state) {
  Task<void> loading = state->loadStatus();
  co_await std::move(loading);
}

std::string applyRekeyText(const recovery::LocalPersonalRekeyPreparation& preparation) {
  const std::int64_t personal = preparation.personalRecordCount();
  const std::int64_t team = preparation.teamRecordCount();
  return "Ready to re-encrypt " + std::to_string(personal) + " personal " + recordWord(personal) + ".\n\n" +
         std::to_string(team) + " Team " + recordWord(team) + " will be left untouched.\n\nBackup: " +
         preparation.backupPath() +
         "\n\nContinue only after saving the Access Code. The same code unlocks the backup.";
}

}  // namespace

std::string recordWord(std::int64_t count) { return count == 1 ? "record" : "records"; }

EncryptionSettingsActionCollaborators EncryptionSettingsActionCollaborators::fromContainer() {
  EncryptionSettingsActionCollaborators with;
  with.database = [] { return Di::find<schema::Database>(); };
  with.privacy = [] { return Di::find<epochs::EpochPrivacyService>(); };
  with.authorityLifecycle = [] { return Di::find<PersonalAuthorityReconstructionLifecycle>(); };
  with.prompts = std::make_shared<DialogEncryptionSettingsPrompts>();
  return with;
}

// --- Turning protection off

Task<void> EncryptionSettingsDisableActions::toggleEncryption(StatePtr state) {
  if (state->isLoading() || !state->hasCurrentUmk()) co_return;
  const bool http = syncOf(state).isHttpSyncEnabled();
  if (http || folderOf(state)) {
    state->showMessage(kSyncActive);
    co_return;
  }
  Task<void> disabling = disableEncryption(state);
  co_await std::move(disabling);
}

Task<void> EncryptionSettingsDisableActions::disableEncryption(StatePtr state) {
  try {
    Task<void> checking = holdCheck(state);
    co_await std::move(checking);
  } catch (const LocalRecoveryPendingException& pending) {
    if (state->isMounted()) state->showError(pending.what());
    co_return;
  }
  if (!state->isMounted()) co_return;
  ConfirmationRequest question{.title = kTurnOffTitle,
                               .text = kTurnOffText,
                               .confirmLabel = kTurnOffButton,
                               .destructive = true,
                               .dismissible = true};
  Task<bool> asking = with_.prompts->confirm(state->context(), std::move(question));
  const bool confirmed = co_await std::move(asking);
  if (!confirmed || !state->isMounted()) co_return;

  state->setLoading(true);
  std::exception_ptr failure;
  try {
    Task<bool> removing = removeProtection(state);
    const bool done = co_await std::move(removing);
    (void)done;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || !state->isMounted()) co_return;
  logOf(state).warning("[Encryption Settings] Turning off protection failed: " + messageOf(failure));
  state->setLoading(false);
  state->showError(isRecoveryPending(failure) ? messageOf(failure) : std::string(kTurnOffFailed));
}

// Steps after the confirmation; false when it stopped on records that do
// not open.
Task<bool> EncryptionSettingsDisableActions::removeProtection(StatePtr state) {
  Task<void> checking = holdCheck(state);
  co_await std::move(checking);
  std::shared_ptr<schema::Database> database = with_.database ? with_.database() : nullptr;
  std::shared_ptr<epochs::EpochPrivacyService> privacy = with_.privacy ? with_.privacy() : nullptr;
  if (!database || !privacy) throw std::runtime_error("The entry database or the privacy service is unavailable.");

  Task<OpenedProtectedRecords> opening = openProtectedRecords(*database, *privacy, logOf(state));
  OpenedProtectedRecords records = co_await std::move(opening);
  const std::int64_t total = records.protectedCount;
  if (total == 0) {
    Task<void> clearing = clearEncryptionKeysWithQaObservation(state);
    co_await std::move(clearing);
    Task<void> preference = syncOf(state).setEncryptionEnabled(false);
    co_await std::move(preference);
    if (state->isMounted()) {
      state->setHasCurrentUmk(false);
      state->setLoading(false);
      state->showMessage(kDisabledNothingProtected);
      Task<void> reloading = reloadAfterTurnOff(state);
      co_await std::move(reloading);
    }
    co_return true;
  }
  if (records.failedCount > 0) {
    if (state->isMounted()) {
      state->setLoading(false);
      state->showError("Failed to remove protection from " + std::to_string(records.failedCount) + " of " +
                       std::to_string(total) +
                       " records. Data protection remains enabled so your access setup is preserved.");
    }
    co_return false;
  }

  Task<void> checkingAgain = holdCheck(state);
  co_await std::move(checkingAgain);
  Task<std::int64_t> writing = writeUnprotectedRecords(*database, records);
  const std::int64_t written = co_await std::move(writing);

  Task<void> clearing = clearEncryptionKeysWithQaObservation(state);
  co_await std::move(clearing);
  Task<void> preference = syncOf(state).setEncryptionEnabled(false);
  co_await std::move(preference);
  if (state->isMounted()) {
    state->setHasCurrentUmk(false);
    state->setLoading(false);
    state->showMessage("Data protection disabled. Removed protection from " + std::to_string(written) + " of " +
                       std::to_string(total) + " records.");
    if (state->services().epochs) state->services().epochs->resubscribeEpochStreams(true);
    Task<void> reloading = reloadAfterTurnOff(state);
    co_await std::move(reloading);
  }
  co_return true;
}

Task<void> EncryptionSettingsDisableActions::clearEncryptionKeysWithQaObservation(StatePtr state) {
  std::function<Task<void>()> clear = [this, state]() -> Task<void> {
    Task<void> clearing = clearEncryptionKeys(state);
    co_await std::move(clearing);
  };
  Task<void> observed = access::clearKeysWithQaPresenceObservation(std::move(clear));
  co_await std::move(observed);
}

Task<void> EncryptionSettingsDisableActions::clearEncryptionKeys(StatePtr state) {
  Task<void> checking = holdCheck(state);
  co_await std::move(checking);
  Task<void> clearing = state->services().keyManager->clearAllKeys();
  co_await std::move(clearing);
}

// --- Re-key

Task<void> EncryptionSettingsRecoveryActions::startLocalPersonalRekey(StatePtr state) {
  std::shared_ptr<recovery::LocalPersonalCryptoResetOrchestrator> orchestrator = state->services().localRekey;
  if (!orchestrator) {
    state->showMessage(kRekeyUnavailable);
    co_return;
  }
  ConfirmationRequest first{.title = kRekeyTitle, .text = kRekeyText, .confirmLabel = "Prepare re-key"};
  Task<bool> asking = with_.prompts->confirm(state->context(), std::move(first));
  const bool prepare = co_await std::move(asking);
  if (!prepare || !state->isMounted()) co_return;

  state->setLoading(true);
  std::optional<recovery::LocalPersonalRekeyPreparation> preparation;
  std::exception_ptr failure;
  try {
    Task<recovery::LocalPersonalRekeyPreparation> preparing = orchestrator->preparePersonalRekey();
    preparation = co_await std::move(preparing);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!state->isMounted()) co_return;
  if (failure) {
    logOf(state).warning("[Encryption Settings] Local re-key preparation failed: " + messageOf(failure));
    state->setLoading(false);
    state->showError("Local re-key preparation failed: " + displayableFailure(failure));
    co_return;
  }

  state->setLoading(false);
  Task<void> showing = with_.prompts->showAccessCode(state->context(), std::string(preparation->accessCode().view()));
  co_await std::move(showing);
  if (!state->isMounted()) co_return;
  ConfirmationRequest second{.title = kApplyTitle,
                             .text = applyRekeyText(*preparation),
                             .confirmLabel = "Re-key personal data",
                             .dismissible = false,
                             .selectableText = true};
  Task<bool> applying = with_.prompts->confirm(state->context(), std::move(second));
  const bool apply = co_await std::move(applying);
  if (!apply || !state->isMounted()) co_return;
  Task<void> completing = completeRekey(state, std::move(*preparation));
  co_await std::move(completing);
}

Task<void> EncryptionSettingsRecoveryActions::completeRekey(StatePtr state,
                                                            recovery::LocalPersonalRekeyPreparation preparation) {
  const std::string backupPath = preparation.backupPath();
  state->setLoading(true);
  std::exception_ptr failure;
  recovery::LocalPersonalRekeyResult result;
  try {
    Task<recovery::LocalPersonalRekeyResult> completing =
        state->services().localRekey->completePersonalRekey(std::move(preparation));
    result = co_await std::move(completing);
    Task<void> loading = state->loadStatus();
    co_await std::move(loading);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!state->isMounted()) co_return;
  if (!failure) {
    const std::int64_t count = result.reencryptedPersonalRecords;
    std::string message = "Re-keyed " + std::to_string(count) + " personal " + recordWord(count) +
                          ". Team records were untouched. Local recovery is pending and synchronization remains "
                          "blocked.";
    if (result.syncCleanupIncomplete) message += " Some personal synchronization bookkeeping could not be reset.";
    state->showMessage(std::move(message), AppSnackBarSeverity::info, seconds(8));
    co_return;
  }
  logOf(state).warning("[Encryption Settings] Local personal re-key failed: " + messageOf(failure));
  const bool syncLeft = syncOf(state).isHttpSyncEnabled() || folderOf(state).has_value();
  const std::string syncSentence =
      syncLeft ? "Synchronization settings were not fully disabled." : "Synchronization is off.";
  state->setLoading(false);
  state->showError("Local personal re-key did not finish cleanly. " + syncSentence +
                       " The pre-change backup is at " + backupPath +
                       ". Restart Quillvane and verify local access before making further changes. Error: " +
                       displayableFailure(failure),
                   seconds(10));
}

// --- Unlock and set-up

Task<void> EncryptionSettingsRecoveryActions::showRecoveryUnlock(StatePtr state) {
  const std::optional<std::string> folder = folderOf(state);
  if (!state->isMounted()) co_return;
  const access::RecoveryStageTelemetry telemetry(state->services().log);
  RecoveryUnlockRequest request{.httpSync = syncOf(state).isHttpSyncEnabled(),
                                .sharedFolderPath = folder,
                                .currentAccountOnly = false,
                                .dismissible = true};
  std::shared_ptr<EncryptionSettingsDialogs> dialogs = dialogsOf(state);
  Task<bool> unlocking = dialogs->showRecoveryUnlockDialog(state->context(), std::move(request));
  const bool unlocked = co_await std::move(unlocking);
  if (!unlocked) {
    telemetry.marker(RecoveryStageMarker::dialogResultRejectedByCaller);
    co_return;
  }
  telemetry.marker(RecoveryStageMarker::dialogResultAcceptedByCaller);
  try {
    Task<void> preference = syncOf(state).setEncryptionEnabled(true);
    co_await std::move(preference);
    Task<void> loading = state->loadStatus();
    co_await std::move(loading);
    telemetry.marker(RecoveryStageMarker::postUnlockSetupPersisted);
    epochs::EpochMigrationService& migration = *state->services().migration;
    Task<std::int64_t> counting = migration.countPlaintextEpochs();
    const std::int64_t plaintext = co_await std::move(counting);
    if (plaintext == 0) {
      telemetry.marker(RecoveryStageMarker::migrationNotRequiredAfterRecovery);
    } else {
      logOf(state).trace("[Encryption Settings] Auto-starting migration after recovery unlock for " +
                         std::to_string(plaintext) + " plaintext epoch(s)");
      Task<bool> starting = migration.start();
      const bool started = co_await std::move(starting);
      if (!started) logOf(state).trace("[RECOVERY_STAGE] event=postRecoveryMigrationNotStarted");
    }
  } catch (...) {
    telemetry.marker(RecoveryStageMarker::postUnlockCallbackFailed);
    throw;
  }
}

Task<void> EncryptionSettingsRecoveryActions::showEncryptionOnboarding(StatePtr state) {
  const std::optional<std::string> folder = folderOf(state);
  std::shared_ptr<EncryptionSettingsDialogs> dialogs = dialogsOf(state);
  Task<PersonalAccessBootstrapAvailability> detecting = dialogs->detectPersonalAccessBootstrapAvailability(folder);
  const PersonalAccessBootstrapAvailability availability = co_await std::move(detecting);
  Task<bool> deciding = dialogs->shouldOfferExistingAccessChoice(availability);
  const bool offer = co_await std::move(deciding);
  if (!offer) {
    Task<void> onboarding = showNewEncryptionOnboarding(state);
    co_await std::move(onboarding);
    co_return;
  }
  if (!state->isMounted()) co_return;
  Task<std::optional<PersonalAccessBootstrapAction>> choosing =
      dialogs->showPersonalAccessBootstrapChoiceDialog(state->context(), availability, false);
  const std::optional<PersonalAccessBootstrapAction> choice = co_await std::move(choosing);
  if (!choice || !state->isMounted()) co_return;
  if (*choice == PersonalAccessBootstrapAction::recoverExisting) {
    Task<void> unlocking = showRecoveryUnlock(state);
    co_await std::move(unlocking);
  } else {
    Task<void> onboarding = showNewEncryptionOnboarding(state);
    co_await std::move(onboarding);
  }
}

Task<void> EncryptionSettingsRecoveryActions::showNewEncryptionOnboarding(StatePtr state) {
  EncryptionOnboardingRequest request{.requiredForSync = false, .initialMethod = AccessMethodKind::code};
  std::shared_ptr<EncryptionSettingsDialogs> dialogs = dialogsOf(state);
  Task<bool> onboarding = dialogs->showEncryptionOnboardingDialog(state->context(), std::move(request));
  const bool completed = co_await std::move(onboarding);
  if (!completed) co_return;

  Task<void> preference = syncOf(state).setEncryptionEnabled(true);
  co_await std::move(preference);
  Task<void> loading = state->loadStatus();
  co_await std::move(loading);
  if (std::shared_ptr<access::DesktopAccessOrchestrator> desktop = state->services().desktopAccess) {
    std::shared_ptr<AppLogger> log = state->services().log;
    detach(
        [](std::shared_ptr<access::DesktopAccessOrchestrator> desktop) -> Task<void> {
          Task<access::DesktopAccessSyncResult> syncing = desktop->synchronizeTeamAccess();
          co_await std::move(syncing);
        }(desktop),
        [log](std::exception_ptr error) {
          log->warning("[Encryption Settings] Team Access synchronization after setup failed: " + messageOf(error));
        });
  }

  std::shared_ptr<epochs::EpochMigrationService> migration = state->services().migration;
  Task<std::int64_t> counting = migration->countPlaintextEpochs();
  const std::int64_t plaintext = co_await std::move(counting);
  if (plaintext <= 0) co_return;
  logOf(state).trace("[Encryption Settings] Auto-starting migration for " + std::to_string(plaintext) +
                     " plaintext epoch(s)");
  std::shared_ptr<PersonalAuthorityReconstructionLifecycle> lifecycle =
      with_.authorityLifecycle ? with_.authorityLifecycle() : nullptr;
  std::function<Task<void>()> assertSyncAllowed = [lifecycle]() -> Task<void> {
    if (lifecycle) {
      Task<void> asserting = lifecycle->assertOrdinarySyncAllowed();
      co_await std::move(asserting);
    }
  };
  std::function<Task<void>()> reconcileAuthority = [lifecycle]() -> Task<void> {
    if (lifecycle) {
      Task<PersonalAuthorityStatus> running = lifecycle->run();
      const PersonalAuthorityStatus status = co_await std::move(running);
      (void)status;
    }
  };
  std::function<Task<void>()> startMigration = [migration]() -> Task<void> {
    Task<bool> starting = migration->start();
    const bool started = co_await std::move(starting);
    (void)started;
  };
  Task<bool> starting = startPostSetupMigration(std::move(assertSyncAllowed), std::move(reconcileAuthority),
                                                std::move(startMigration));
  const bool ran = co_await std::move(starting);
  if (!ran && state->isMounted()) {
    logOf(state).warning("[Encryption Settings] Migration deferred while Personal authority setup remains in progress");
    state->showMessage(kMigrationDeferred);
  }
}

}  // namespace qv::encryption_settings
