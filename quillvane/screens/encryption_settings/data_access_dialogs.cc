#include "quillvane/screens/encryption_settings/data_access_dialogs.h"

#include <utility>

#include "base/async/completer.h"
#include "base/async/detach.h"
#include "quillvane/di/di.h"
#include "quillvane/screens/encryption_settings/personal_access_bootstrap.h"
#include "quillvane/screens/encryption_settings/resume_personal_setup.h"
#include "quillvane/screens/encryption_settings/widgets/encryption_onboarding_dialog.h"
#include "quillvane/screens/encryption_settings/widgets/recovery_unlock_dialog.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/authority/personal_source_authority_enrollment_coordinator.h"
#include "quillvane/services/navigation/navigation_service.h"
#include "quillvane/services/navigation/navigator.h"
#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/database/database.h"
#include "quillvane/services/access/desktop_access_orchestrator.h"
#include "quillvane/services/access/personal_access_reconciliation_coordinator.h"
#include "quillvane/services/access/personal_access_setup_staging_coordinator.h"
#include "quillvane/services/epochs/protection/epoch_project_key_backfill_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/provisioning/epoch_key_provisioning_service.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"
#include "quillvane/utils/app_logger.h"

namespace qv::encryption_settings {

namespace {

Task<void> nextFrame() {
  Completer<void> drawn;
  Glib::signal_idle().connect_once([drawn]() mutable {
    if (!drawn.isCompleted()) drawn.complete();
  });
  Task<void> waiting = drawn.future();
  co_await std::move(waiting);
}

void openLogin() {
  std::shared_ptr<NavigationService> navigation = Di::find<NavigationService>();
  if (!navigation || navigation->navigator() == nullptr) return;
  detach([](std::shared_ptr<NavigationService> navigation) -> Task<void> {
    Task<std::any> pushing = navigation->navigateTo("/login");
    co_await std::move(pushing);
  }(navigation));
}

Task<std::vector<std::string>> localPersonalContentKeyIds() {
  std::vector<std::string> ids;
  std::shared_ptr<schema::Database> database = Di::find<schema::Database>();
  if (!database) co_return ids;
  const std::vector<schema::ContentKey> keys = co_await database->contentKeyDao().getLocalPersonalContentKeys();
  for (const schema::ContentKey& key : keys) ids.push_back(key.id);
  co_return ids;
}

EncryptionOnboardingInputs onboardingInputsOf(const EncryptionOnboardingRequest& request) {
  EncryptionOnboardingInputs inputs;
  inputs.syncRequired = request.requiredForSync;
  inputs.notice = request.notice;
  inputs.initialMethod = request.initialMethod == AccessMethodKind::code ? kCodeMethod : kPasswordMethod;
  return inputs;
}

// A reopened wizard over the navigator's screen; false without a live one.
bool reopenWizard(EncryptionOnboardingRequest request) {
  std::shared_ptr<NavigationService> navigation = Di::find<NavigationService>();
  if (!navigation || navigation->navigator() == nullptr) return false;
  auto* screen = dynamic_cast<Gtk::Widget*>(navigation->navigator());
  detach([](Gtk::Widget* screen, EncryptionOnboardingRequest request) -> Task<void> {
    Task<bool> showing = showEncryptionOnboardingDialog(screen, encryptionOnboardingServicesFromContainer(),
                                                        onboardingInputsOf(request), openLogin);
    const bool completed = co_await std::move(showing);
    (void)completed;
  }(screen, std::move(request)));
  return true;
}

}  // namespace

Task<bool> revalidateSessionForAccessSetup() {
  if (Di::isAuthenticated()) co_return false;
  std::shared_ptr<AppLogger> log = resolveLoggerOrFallback();
  log->info("[ACCESS SETUP SESSION] retry requested authenticated=false");
  if (!Di::hasAttachedProfile()) {
    log->warning("[ACCESS SETUP SESSION] revalidation failed stage=missing_profile binding_match=false");
    throw authority::PersonalAccessSetupConnectionUnavailable();
  }
  std::optional<std::string> token;
  if (auto api = Di::find<QuillvaneApiService>()) token = co_await api->getAccessToken();
  if (!token || token->empty()) co_return false;
  co_await Di::revalidateActiveProfileForAccessSetup();
  co_return true;
}

EncryptionOnboardingServices encryptionOnboardingServicesFromContainer() {
  ServiceContainer& container = Di::container();
  EncryptionOnboardingServices services;
  services.keyManager = container.resolve<keys::EpochKeyManager>();
  services.log = resolveLoggerOrFallback();
  auto uploader = std::make_shared<OnboardingWrapUploader>(onboardingWrapUploaderCollaboratorsOf(container));
  services.upload = [uploader](OnboardingWrapUpload what) { return uploader->upload(std::move(what)); };
  services.localPersonalContentKeyIds = localPersonalContentKeyIds;
  std::shared_ptr<keys::EpochKeyManager> keys = services.keyManager;
  services.setUmk = [keys](crypto::SecretKey umk, std::string keyId) { return keys->setUmk(std::move(umk), std::move(keyId)); };
  services.revalidateSession = revalidateSessionForAccessSetup;
  services.session = [] {
    OnboardingSessionSnapshot now;
    now.signedIn = Di::isAuthenticated();
    now.attachedProfileId = Di::activeProfileId();
    now.generation = Di::sessionGeneration().value();
    return now;
  };
  services.nextFrame = nextFrame;
  services.reopen = reopenWizard;
  services.synchronizeTeamAccess = []() -> Task<void> {
    std::shared_ptr<access::DesktopAccessOrchestrator> desktop;
    try {
      desktop = Di::find<access::DesktopAccessOrchestrator>();
    } catch (...) {
      desktop = nullptr;
    }
    if (!desktop) co_return;
    const access::DesktopAccessSyncResult ignored = co_await desktop->synchronizeTeamAccess();
    (void)ignored;
  };
  return services;
}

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
  Task<bool> showing = encryption_settings::showEncryptionOnboardingDialog(
      context, encryptionOnboardingServicesFromContainer(), onboardingInputsOf(request), openLogin);
  const bool completed = co_await std::move(showing);
  co_return completed;
}

Task<PersonalAccessBootstrapAvailability> DataAccessDialogs::detectPersonalAccessBootstrapAvailability(
    std::optional<std::string> sharedFolderPath) {
  Task<PersonalAccessBootstrapAvailability> detecting = encryption_settings::detectPersonalAccessBootstrapAvailability(
      Di::container(), std::move(sharedFolderPath), resolveLoggerOrFallback());
  co_return co_await std::move(detecting);
}

Task<bool> DataAccessDialogs::shouldOfferExistingAccessChoice(PersonalAccessBootstrapAvailability availability) {
  std::shared_ptr<keys::EpochKeyManager> keys = Di::container().resolve<keys::EpochKeyManager>();
  const bool offered = co_await encryption_settings::shouldOfferExistingAccessChoice(availability, *keys);
  co_return offered;
}

Task<std::optional<PersonalAccessBootstrapAction>> DataAccessDialogs::showPersonalAccessBootstrapChoiceDialog(
    Gtk::Widget* context, PersonalAccessBootstrapAvailability availability, bool triggeredBySync) {
  return encryption_settings::showPersonalAccessBootstrapChoiceDialog(context, availability, triggeredBySync);
}

Task<void> DataAccessDialogs::resumePersonalAccessSetup(Gtk::Widget* context) {
  Task<PersonalAuthorityStatus> resuming =
      encryption_settings::resumePersonalAccessSetup(context, resumePersonalSetupServicesFromContainer());
  const PersonalAuthorityStatus ended = co_await std::move(resuming);
  (void)ended;
}

Task<void> DataAccessDialogs::openDataAccessScreen(Gtk::Widget* context) {
  return not_yet_.openDataAccessScreen(context);
}

}  // namespace qv::encryption_settings
