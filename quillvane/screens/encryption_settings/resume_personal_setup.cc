#include "quillvane/screens/encryption_settings/resume_personal_setup.h"

#include <utility>

#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/di/di.h"
#include "quillvane/screens/encryption_settings/data_access_dialogs.h"
#include "quillvane/screens/encryption_settings/widgets/recovery_unlock_dialog.h"
#include "quillvane/services/access/personal_data_access_state_client.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/database/database.h"

namespace qv::encryption_settings {

namespace {

// Every local personal content key's stored wraps, newest key first.
Task<std::vector<crypto::DekWrapRecord>> localPersonalDekWraps(std::shared_ptr<schema::Database> database,
                                                               std::shared_ptr<keys::EpochKeyManager> keyManager) {
  std::vector<crypto::DekWrapRecord> wraps;
  if (!database) co_return wraps;
  const std::vector<schema::ContentKey> keys = co_await database->contentKeyDao().getLocalPersonalContentKeys();
  for (const schema::ContentKey& key : keys) {
    std::vector<crypto::DekWrapRecord> stored = co_await keyManager->getStoredPersonalDekWraps(key.id);
    for (crypto::DekWrapRecord& wrap : stored) wraps.push_back(std::move(wrap));
  }
  co_return wraps;
}

std::shared_ptr<PersonalAccessSetupResumer> makeResumer(const std::string& userId) {
  ServiceContainer& container = Di::container();
  auto uploader = std::make_shared<OnboardingWrapUploader>(onboardingWrapUploaderCollaboratorsOf(container));
  auto client = std::make_shared<PersonalDataAccessStateClient>(container.resolve<QuillvaneApiService>(), userId);
  PersonalAccessSetupResumer::Collaborators with;
  with.lifecycle = container.resolve<PersonalAuthorityReconstructionLifecycle>();
  with.observe = [client]() { return client->inspectObservation(); };
  with.keyManager = container.resolve<keys::EpochKeyManager>();
  std::shared_ptr<schema::Database> database = Di::find<schema::Database>();
  with.loadLocalPersonalDekWraps = [database, keys = with.keyManager] { return localPersonalDekWraps(database, keys); };
  with.finisher = std::make_shared<UploaderSetupFinisher>(std::move(uploader));
  with.staging = Di::find<PersonalAccessSetupStagingCoordinator>();
  return std::make_shared<PersonalAccessSetupResumer>(std::move(with));
}

Task<std::shared_ptr<PersonalAccessSetupResumer>> sessionResumer() {
  if (auto registered = Di::find<PersonalAccessSetupResumer>()) co_return registered;
  std::shared_ptr<keys::EpochKeyManager> keyManager = Di::container().resolve<keys::EpochKeyManager>();
  const std::optional<std::string> userId = co_await keyManager->getCurrentUserId();
  if (!userId || userId->empty()) throw crypto::StateError("Sign in to finish setup.");
  // Another caller may have registered one during the wait.
  if (auto registered = Di::find<PersonalAccessSetupResumer>()) co_return registered;
  std::shared_ptr<PersonalAccessSetupResumer> made = makeResumer(*userId);
  Di::container().registerInstance(made);
  co_return made;
}

}  // namespace

Task<void> UploaderSetupFinisher::finish(crypto::DekWrapRecord dekWrap,
                                         std::optional<PersonalAccessSetupStagingReceipt> confirmedStaging) {
  OnboardingWrapUpload what;
  what.personalDekId = dekWrap.dekId;
  what.confirmedStaging = std::move(confirmedStaging);
  what.savedPersonalDekWrap = std::move(dekWrap);
  co_await uploader_->upload(std::move(what));
}

ResumePersonalSetupServices resumePersonalSetupServicesFromContainer() {
  ResumePersonalSetupServices services;
  services.resume = []() -> Task<PersonalAuthorityStatus> {
    std::shared_ptr<PersonalAccessSetupResumer> resumer = co_await sessionResumer();
    co_return co_await resumer->resume();
  };
  services.syncFolderPath = [] {
    auto settings = Di::find<SynchronizationBloc>();
    return settings ? settings->getSyncRoot() : std::string();
  };
  services.unlockStagedSetup = [](Gtk::Widget* context, std::optional<std::string> folder,
                                  PersonalAccessSetupStagingReceipt receipt) -> Task<bool> {
    RecoveryUnlockInputs inputs;
    inputs.syncFolderPath = std::move(folder);
    inputs.setupStagingReceipt = std::move(receipt);
    inputs.currentAccountVerification = false;
    Task<std::optional<bool>> showing =
        showRecoveryUnlockDialog(context, recoveryUnlockServicesFromContainer(), std::move(inputs), false);
    const std::optional<bool> unlocked = co_await std::move(showing);
    co_return unlocked.value_or(false);
  };
  return services;
}

Task<PersonalAuthorityStatus> resumePersonalAccessSetup(Gtk::Widget* context, ResumePersonalSetupServices services) {
  // Empties itself once the screen is gone.
  sigc::slot<void> probe;
  if (context != nullptr) probe = sigc::track_obj([] {}, *context);
  auto shown = [&probe, context] { return context == nullptr || !probe.empty(); };
  std::optional<PersonalAccessSetupStagingReceipt> locked;
  std::exception_ptr failure;
  try {
    const PersonalAuthorityStatus status = co_await services.resume();
    co_return status;
  } catch (const PersonalAccessSetupUnlockRequired& required) {
    locked = required.receipt();
    failure = std::current_exception();
  }
  if (!shown()) std::rethrow_exception(failure);
  std::optional<std::string> folder = services.syncFolderPath();
  if (folder && folder->empty()) folder.reset();
  if (!shown()) std::rethrow_exception(failure);
  Task<bool> unlocking = services.unlockStagedSetup(context, std::move(folder), std::move(*locked));
  const bool unlocked = co_await std::move(unlocking);
  if (!unlocked) throw crypto::StateError("The original Personal access method is still locked.");
  co_return co_await services.resume();
}

}  // namespace qv::encryption_settings
