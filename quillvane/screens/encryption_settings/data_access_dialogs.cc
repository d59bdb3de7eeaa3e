#include "quillvane/screens/encryption_settings/data_access_dialogs.h"

#include <utility>

#include "base/async/detach.h"
#include "quillvane/di/di.h"
#include "quillvane/screens/encryption_settings/widgets/recovery_unlock_dialog.h"
#include "quillvane/services/access/desktop_access_orchestrator.h"
#include "quillvane/services/access/personal_access_reconciliation_coordinator.h"
#include "quillvane/services/access/personal_access_setup_staging_coordinator.h"
#include "quillvane/services/epochs/protection/epoch_project_key_backfill_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/provisioning/epoch_key_provisioning_service.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"
#include "quillvane/utils/app_logger.h"

namespace qv::encryption_settings {

RecoveryUnlockServices recoveryUnlockServicesFromContainer() {
  ServiceContainer& container = Di::container();
  RecoveryUnlockServices services;
  services.keyManager = container.resolve<keys::EpochKeyManager>();
  services.loadFolderWraps = folderWrapsOf(container.resolve<FilesystemKeyStore>());
  services.log = resolveLoggerOrFallback();
  std::shared_ptr<keys::EpochKeyProvisioningService> provisioning = Di::find<keys::EpochKeyProvisioningService>();
  if (!provisioning) services.log->trace("[RECOVERY_STAGE] event=provisioningServiceUnavailable");
  bindProvisioning(services, std::move(provisioning));
  bindSetupStaging(services, Di::find<PersonalAccessSetupStagingCoordinator>());
  if (auto reconciliation = Di::find<access::PersonalAccessReconciliationCoordinator>()) {
    services.resumeReconciliation = [reconciliation]() -> Task<void> { co_await reconciliation->resume(); };
  }
  if (auto desktop = Di::find<access::DesktopAccessOrchestrator>()) {
    services.synchronizeTeamAccess = [desktop](RecoveryUnlockServices::Secret secret,
                                               RecoveryUnlockServices::Password password) -> Task<TeamAccessCounts> {
      const access::DesktopAccessSyncResult result = co_await desktop->synchronizeTeamAccess(std::move(password), std::move(secret));
      TeamAccessCounts counts;
      for (const access::DesktopAccessWorkspaceResult& workspace : result.workspaceResults) {
        ++counts.workspaces;
        if (workspace.outcome == access::DesktopAccessWorkspaceOutcome::memberPending) {
          ++counts.pending;
        } else if (workspace.outcome == access::DesktopAccessWorkspaceOutcome::failed) {
          ++counts.failed;
        } else {
          ++counts.ready;
        }
      }
      co_return counts;
    };
  }
  if (auto backfill = Di::find<epochs::EpochProjectKeyBackfillService>()) {
    std::shared_ptr<AppLogger> log = services.log;
    services.startProjectKeyBackfill = [backfill, log] {
      detach(backfill->backfillMissingProjectKeys(), [log](std::exception_ptr) {
        log->trace("[Recovery Unlock] Project key backfill failed");
      });
    };
  }
  return services;
}

DataAccessDialogs::DataAccessDialogs(ServicesSource services) : services_(std::move(services)) {}

Task<bool> DataAccessDialogs::showRecoveryUnlockDialog(Gtk::Widget* context, RecoveryUnlockRequest request) {
  RecoveryUnlockInputs inputs;
  inputs.syncFolderPath = request.sharedFolderPath;
  inputs.currentAccountVerification = request.currentAccountOnly;
  Task<std::optional<bool>> showing =
      encryption_settings::showRecoveryUnlockDialog(context, services_(), std::move(inputs), request.dismissible);
  const std::optional<bool> result = co_await std::move(showing);
  co_return result.value_or(false);
}

Task<bool> DataAccessDialogs::showEncryptionOnboardingDialog(Gtk::Widget* context,
                                                             EncryptionOnboardingRequest request) {
  return not_yet_.showEncryptionOnboardingDialog(context, request);
}

Task<PersonalAccessBootstrapAvailability> DataAccessDialogs::detectPersonalAccessBootstrapAvailability(
    std::optional<std::string> sharedFolderPath) {
  return not_yet_.detectPersonalAccessBootstrapAvailability(std::move(sharedFolderPath));
}

Task<bool> DataAccessDialogs::shouldOfferExistingAccessChoice(PersonalAccessBootstrapAvailability availability) {
  return not_yet_.shouldOfferExistingAccessChoice(availability);
}

Task<std::optional<PersonalAccessBootstrapAction>> DataAccessDialogs::showPersonalAccessBootstrapChoiceDialog(
    Gtk::Widget* context, PersonalAccessBootstrapAvailability availability, bool triggeredBySync) {
  return not_yet_.showPersonalAccessBootstrapChoiceDialog(context, availability, triggeredBySync);
}

Task<void> DataAccessDialogs::resumePersonalAccessSetup(Gtk::Widget* context) {
  return not_yet_.resumePersonalAccessSetup(context);
}

Task<void> DataAccessDialogs::openDataAccessScreen(Gtk::Widget* context) {
  return not_yet_.openDataAccessScreen(context);
}

}  // namespace qv::encryption_settings
