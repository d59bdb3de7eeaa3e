// A signed-in device setting up Personal Access for the first time: an entry
// database file, a key manager over it, the loopback backend with staging,
// enrollment and DEK activation, a real shared folder, and the uploader's
// collaborators over them as the session builds them. A world may also be
// one process of a device whose files, keyring and backend another process
// uses too (`SetupWorldPlace`).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "base/http/http_client.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/screens/encryption_settings/encryption_onboarding_flow.h"
#include "quillvane/screens/encryption_settings/onboarding_wrap_uploader.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/services/access/personal_access_setup_staging_coordinator.h"
#include "quillvane/services/access/personal_dek_activation_coordinator.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/api/testing/signed_in_settings.h"
#include "quillvane/services/authority/personal_source_authority_enrollment_coordinator.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/provisioning/epoch_key_provisioning_service.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/keys/remote/remote_dek_wrap_callbacks.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/runtime/testing/fake_authority_lifecycle.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"
#include "quillvane/synchronization/sync_preferences.h"
#include "quillvane_schema/dao/content_key_dao.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/temp_dir.h"

namespace qv::encryption_settings::test {

// What the processes of one device share: the profile's files, the
// keyring and the backend's address.
struct SetupWorldPlace {
  std::filesystem::path dir;
  std::shared_ptr<SecureStorage> keyring;
  std::string profile;
  std::string backendUrl;
};

class SetupWorld {
 public:
  static constexpr char kPrincipal[] = "alice";
  static constexpr char kProfile[] = "p_0c9d4b2e-3f61-4a7d-8e25-9b1f6c3a7d40";

  SetupWorld() : SetupWorld(std::nullopt) {}
  explicit SetupWorld(std::optional<SetupWorldPlace> place)
      : profile(place ? place->profile : std::string(kProfile)),
        files_(place ? place->dir : dir_.path()),
        folder_(files_ / "share") {
    if (place) storage_ = std::make_shared<ProfileScopedSecureStorage>(profile, place->keyring);
    preferences_ = std::make_shared<PreferenceStore>(PreferenceStore::fileIn(files_));
    std::filesystem::create_directories(folder_);
    backend.enablePortalKeys(kPrincipal);
    backend.enableSetupStaging();
    backend.enableDekActivationLineage();
    backend.enableSourceAuthorityEnrollment(kPrincipal, "virgin_bootstrap");
    const std::int64_t inAnHour = SystemClock::instance().now().seconds() + 3600;
    runTask(tokens_->write("access_token", qv::test::FakeBackend::mintAccessToken(kPrincipal, inAnHour)));
    runTask(tokens_->write("refresh_token", "r1"));
    QuillvaneApiServiceSettings apiSettings = qv::test::signedInApiSettings(backend);
    if (place && !place->backendUrl.empty()) {
      apiSettings.accountBaseUrl = place->backendUrl;
      apiSettings.portalBaseUrl = place->backendUrl;
      apiSettings.syncBaseUrl = place->backendUrl + "/sync";
    }
    api = std::make_shared<QuillvaneApiService>(std::move(apiSettings), tokens_, logger,
                                                sendThrough(std::make_shared<HttpClient>()));
    database = schema::Database::withConfig(
        std::make_shared<schema::AutotrackingNativeSqliteConfig>((files_ / "local.sqlite").string()));
    keys::EpochKeyManagerOptions options;
    options.database = database;
    options.personalDekStorageGuard = []() -> Task<void> { co_return; };
    options.personalSetupImportGuard = [](std::string, std::string, std::string) -> Task<void> { co_return; };
    keys_ = place ? std::make_unique<keys::test::KeyManagerWorld>(std::move(options), place->keyring, profile)
                  : std::make_unique<keys::test::KeyManagerWorld>(std::move(options));
    keys_->signIn(kPrincipal);
    keyManager = keys_->newManager();
    remote = std::make_shared<KeyWrapRemoteService>(api, logger);
    keyManager->setDekWrapCallbacks(keys::remoteDekWrapCallbacks(remote));
    provisioning = std::make_shared<keys::EpochKeyProvisioningService>(remote, keyManager, logger);
    hold = std::make_shared<recovery_hold::LocalRecoveryPendingStateStore>(profile, storage_);
    SynchronizationBlocCollaborators sync;
    sync.preferences = preferences_;
    sync.holdStore = hold;
    sync.logger = logger;
    settings = std::make_shared<SynchronizationBloc>(std::move(sync));
    folderKeys = std::make_shared<FilesystemKeyStore>(settings, keyManager, logger);
    enrollment = std::make_shared<authority::PersonalSourceAuthorityEnrollmentCoordinator>(
        api, remote, keyManager, hold,
        std::make_shared<journals::PersonalSourceAuthorityEnrollmentJournalStore>(profile, storage_), logger);
    activation = std::make_shared<PersonalDekActivationCoordinator>(
        api, std::make_shared<journals::PersonalDekActivationJournalStore>(profile, storage_));
    stagingJournal = std::make_shared<journals::PersonalAccessSetupStagingJournalStore>(profile, kPrincipal, storage_);
    staging = std::make_shared<PersonalAccessSetupStagingCoordinator>(api, stagingJournal, kPrincipal);
  }
  ~SetupWorld() {
    try {
      runTask(database->close());
    } catch (...) {
    }
  }

  // The account's key pair of `umk`, as the server keeps the staged one.
  void seedKeypairOf(const keys::ResolvedKey& umk) {
    std::optional<nlohmann::ordered_json> record = runTask(keyManager->generateAndWrapUmkKeypair(umk.key, umk.keyId));
    (*record)["id"] = generateUuidV4();
    (*record)["generation"] = 1;
    (*record)["metadata"] = {{"alg", "X25519"}};
    backend.seedUmkKeypair(*record);
  }

  // The shared folder is the sync root from now on.
  void useFolder() { runTask(preferences_->apply({{kSyncPathPreference, folder_.string()}})); }
  const std::filesystem::path& folder() const { return folder_; }

  OnboardingWrapUploaderCollaborators collaborators() {
    OnboardingWrapUploaderCollaborators with;
    with.synchronization = settings;
    with.folderKeys = folderKeys;
    with.provisioning = provisioning;
    with.keyManager = keyManager;
    with.log = logger;
    with.enrollment = enrollment;
    with.activation = activation;
    with.staging = staging;
    with.lifecycle = lifecycle;
    with.remote = remote;
    return with;
  }

  // The wizard's services over this world; the session is signed in.
  EncryptionOnboardingServices wizardServices() {
    EncryptionOnboardingServices services;
    services.keyManager = keyManager;
    services.log = logger;
    auto uploader = std::make_shared<OnboardingWrapUploader>(collaborators());
    services.upload = [this, uploader](OnboardingWrapUpload what) -> Task<void> {
      ++uploads;
      if (failNextUpload) {
        failNextUpload = false;
        throw std::runtime_error("The backend is away.");
      }
      co_await uploader->upload(std::move(what));
    };
    services.localPersonalContentKeyIds = [this] { return contentKeyIds(); };
    services.setUmk = [this](crypto::SecretKey umk, std::string kid) { return keyManager->setUmk(umk, kid); };
    services.revalidateSession = [this]() -> Task<bool> {
      if (sessionFailure) throw access::AccessSetupSessionRevalidationException(*sessionFailure);
      co_return false;
    };
    services.session = [this] { return OnboardingSessionSnapshot{true, profile, 1}; };
    services.nextFrame = []() -> Task<void> { co_return; };
    services.reopen = [](EncryptionOnboardingRequest) { return false; };
    return services;
  }

  Task<std::vector<std::string>> contentKeyIds() {
    std::vector<std::string> ids;
    for (const schema::ContentKey& key : co_await database->contentKeyDao().getLocalPersonalContentKeys()) {
      ids.push_back(key.id);
    }
    co_return ids;
  }

  // The backend calls of the set-up, by name, in the order they came.
  std::vector<std::string> setupCalls() const {
    std::vector<std::string> calls;
    for (const auto& request : backend.requests()) {
      if (request.method != "POST") continue;
      if (request.path == access::paths::kAccessSetupStaging) calls.emplace_back("staging");
      if (request.path == access::paths::kAccessSetupStagingEnrollmentChallenges) calls.emplace_back("enrollment");
      if (request.path == access::paths::kSourceAuthorityEnrollmentChallenges) calls.emplace_back("enrollment");
      if (request.path == "/portal/content-keys/") calls.emplace_back("content key");
      if (request.path == access::paths::kDekActivationSelections) calls.emplace_back("activation");
    }
    return calls;
  }
  const std::vector<std::string>& logLines() const { return sink->lines; }

  const std::string profile;
  qv::test::FakeBackend backend{kPrincipal};
  std::shared_ptr<keys::test::LinesSink> sink = std::make_shared<keys::test::LinesSink>();
  std::shared_ptr<AppLogger> logger = std::make_shared<AppLogger>(LogLevel::trace, sink);
  std::shared_ptr<QuillvaneApiService> api;
  std::shared_ptr<schema::Database> database;
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  std::shared_ptr<KeyWrapRemoteService> remote;
  std::shared_ptr<keys::EpochKeyProvisioningService> provisioning;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold;
  std::shared_ptr<SynchronizationBloc> settings;
  std::shared_ptr<FilesystemKeyStore> folderKeys;
  std::shared_ptr<authority::PersonalSourceAuthorityEnrollmentCoordinator> enrollment;
  std::shared_ptr<PersonalDekActivationCoordinator> activation;
  std::shared_ptr<journals::PersonalAccessSetupStagingJournalStore> stagingJournal;
  std::shared_ptr<PersonalAccessSetupStagingCoordinator> staging;
  std::shared_ptr<testing::FakeAuthorityLifecycle> lifecycle =
      std::make_shared<testing::FakeAuthorityLifecycle>(PersonalAuthorityState::setupInProgress);
  std::optional<access::AccessSetupSessionFailure> sessionFailure;
  bool failNextUpload = false;
  int uploads = 0;

 private:
  qv::test::TempDir dir_;
  std::filesystem::path files_;
  std::filesystem::path folder_;
  std::shared_ptr<qv::test::InMemorySecureStorage> tokens_ = std::make_shared<qv::test::InMemorySecureStorage>();
  std::shared_ptr<SecureStorage> storage_ = std::make_shared<qv::test::InMemorySecureStorage>();
  std::shared_ptr<PreferenceStore> preferences_;
  std::unique_ptr<keys::test::KeyManagerWorld> keys_;
};

}  // namespace qv::encryption_settings::test
