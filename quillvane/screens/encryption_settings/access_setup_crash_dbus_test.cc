// A Personal access set-up interrupted by the end of its process: a child
// confirms the set-up over the session's real keyring, an entry database
// file and the loopback backend, and is killed once the backend has staged
// its request but before the answer reached it (so none is journaled). The
// finish-setup resume of a new process over the same files and keyring then
// completes the set-up without staging a second one.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/ids/uuid.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/screens/encryption_settings/recovery_secret.h"
#include "quillvane/screens/encryption_settings/resume_personal_setup.h"
#include "quillvane/screens/encryption_settings/testing/setup_world.h"
#include "quillvane/services/access/personal_data_access_state_client.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "testing/fakes/spawn_self.h"

namespace qv::encryption_settings {
namespace {

using test::SetupWorld;
using test::SetupWorldPlace;

constexpr char kDirVariable[] = "QV_SETUP_CRASH_CHILD_DIR";
constexpr char kProfileVariable[] = "QV_SETUP_CRASH_CHILD_PROFILE";
constexpr char kBackendVariable[] = "QV_SETUP_CRASH_CHILD_BACKEND";

// The start-up gate as the backend's data-access state decides it: a staged
// set-up is in progress until its activation makes the keys the account's.
class ObservedLifecycle final : public testing::FakeAuthorityLifecycle {
 public:
  explicit ObservedLifecycle(std::shared_ptr<QuillvaneApiService> api)
      : FakeAuthorityLifecycle(PersonalAuthorityState::setupInProgress), client_(std::move(api), SetupWorld::kPrincipal) {}

  Task<PersonalAuthorityStatus> run() override {
    const PersonalDataAccessState seen = co_await client_.inspect();
    set(seen == PersonalDataAccessState::setupInProgress ? PersonalAuthorityState::setupInProgress
        : seen == PersonalDataAccessState::existing      ? PersonalAuthorityState::notRequired
                                                          : PersonalAuthorityState::notSetUp);
    ++runs;
    finishedRun = true;
    co_return status();
  }

 private:
  PersonalDataAccessStateClient client_;
};

class AccessSetupCrash : public ::testing::Test {
 protected:
  AccessSetupCrash() {
    backend_.enablePortalKeys(SetupWorld::kPrincipal);
    backend_.enableSetupStaging();
    backend_.enableDekActivationLineage();
    backend_.enableSourceAuthorityEnrollment(SetupWorld::kPrincipal, "virgin_bootstrap");
  }
  ~AccessSetupCrash() override {
    ProfileScopedSecureStorage scoped(profile_, keyring_);
    try {
      for (const auto& [key, value] : runTask(scoped.readAll())) runTask(scoped.remove(key));
    } catch (...) {
    }
  }

  SetupWorldPlace place(const std::string& dir, const std::string& profile, const std::string& backendUrl) {
    return SetupWorldPlace{dir, keyring_, profile, backendUrl};
  }

  // The session's resumer over a world, with the onboarding uploader as its
  // finisher.
  static std::shared_ptr<PersonalAccessSetupResumer> resumerOf(SetupWorld& world) {
    PersonalAccessSetupResumer::Collaborators with;
    with.lifecycle = world.lifecycle;
    auto client = std::make_shared<PersonalDataAccessStateClient>(world.api, SetupWorld::kPrincipal);
    with.observe = [client] { return client->inspectObservation(); };
    with.keyManager = world.keyManager;
    with.loadLocalPersonalDekWraps = [&world]() -> Task<std::vector<crypto::DekWrapRecord>> {
      std::vector<crypto::DekWrapRecord> wraps;
      for (const std::string& id : co_await world.contentKeyIds()) {
        for (crypto::DekWrapRecord& wrap : co_await world.keyManager->getStoredPersonalDekWraps(id)) {
          wraps.push_back(std::move(wrap));
        }
      }
      co_return wraps;
    };
    with.finisher =
        std::make_shared<UploaderSetupFinisher>(std::make_shared<OnboardingWrapUploader>(world.collaborators()));
    with.staging = world.staging;
    return std::make_shared<PersonalAccessSetupResumer>(std::move(with));
  }

  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", ::qv::test::secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
  qv::test::TempDir dir_;
  std::string profile_ = "p_" + generateUuidV4();
  qv::test::FakeBackend backend_{SetupWorld::kPrincipal};
};

// The child: the wizard's keys and Access Code wrap, then the confirmed
// upload, whose staging answer never arrives.
class AccessSetupCrashChild : public AccessSetupCrash {};
TEST_F(AccessSetupCrashChild, ConfirmsTheSetUpAndWaitsForTheStaging) {
  const char* dir = std::getenv(kDirVariable);
  const char* profile = std::getenv(kProfileVariable);
  const char* backend = std::getenv(kBackendVariable);
  if (!dir || !profile || !backend) GTEST_SKIP() << "only as the child of a crash test";
  profile_ = profile;
  SetupWorld world(place(dir, profile, backend));
  const std::string requestId = generateUuidV4();
  keys::EnsureUmkOptions options;
  options.deferDekUpload = true;
  options.personalDekWrapId = access::personalAccessSetupDekWrapId(SetupWorld::kPrincipal, requestId);
  options.personalSetupRequestId = requestId;
  const keys::ResolvedKey umk = runTask(world.keyManager->ensureUmk(options));
  const crypto::KeyWrapRecord wrap =
      runTask(world.keyManager->createRecoveryWrapForUmk(umk.key, umk.keyId, generateRecoverySecret()));
  runTask(world.keyManager->storeRecoveryWrap(wrap));
  OnboardingWrapUpload what;
  what.personalDekId = runTask(world.contentKeyIds()).front();
  what.accessMethodWrap = wrap;
  OnboardingWrapUploader uploader(world.collaborators());
  runTask(uploader.upload(std::move(what)));
}

TEST_F(AccessSetupCrash, AProcessKilledAfterTheStagingPostIsFinishedByTheResumeOfANewProcess) {
  backend_.dropNextStagingResponse();
  const pid_t child = qv::test::spawnSelfCase("AccessSetupCrashChild.ConfirmsTheSetUpAndWaitsForTheStaging",
                                              {std::string(kDirVariable) + "=" + dir_.path().string(),
                                               std::string(kProfileVariable) + "=" + profile_,
                                               std::string(kBackendVariable) + "=" + backend_.baseUrl()});
  ASSERT_GT(child, 0);
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!backend_.waitForStaging(std::chrono::milliseconds(100)) && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      break;
    }
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
  }
  ASSERT_FALSE(ended) << "the child ended by itself (status " << status << ")";
  ASSERT_EQ(backend_.stagedRequestIds().size(), 1u) << "the child never reached the staging";

  SetupWorld next(place(dir_.path().string(), profile_, backend_.baseUrl()));
  const auto left = runTask(next.stagingJournal->read());
  ASSERT_TRUE(left.has_value()) << "the request is journaled before it is sent";
  EXPECT_TRUE(left->response().is_null()) << "the answer never arrived";
  EXPECT_FALSE(runTask(next.keyManager->hasCompletedPersonalAccessSetup()));

  next.lifecycle = std::make_shared<ObservedLifecycle>(next.api);
  std::shared_ptr<PersonalAccessSetupResumer> resumer = resumerOf(next);
  int unlocks = 0;
  ResumePersonalSetupServices services;
  services.resume = [resumer] { return resumer->resume(); };
  services.syncFolderPath = [] { return std::string(); };
  services.unlockStagedSetup = [&](Gtk::Widget*, std::optional<std::string>,
                                   PersonalAccessSetupStagingReceipt) -> Task<bool> {
    ++unlocks;
    co_return false;
  };
  EXPECT_EQ(runTask(resumePersonalAccessSetup(nullptr, services)).state, PersonalAuthorityState::notRequired);
  EXPECT_EQ(unlocks, 0) << "this device holds the set-up's keys";

  EXPECT_EQ(backend_.stagedRequestIds(), std::vector<std::string>{left->request()["request_id"].get<std::string>()})
      << "one staging";
  for (const auto& post : backend_.requestsTo("POST", access::paths::kAccessSetupStaging)) {
    EXPECT_EQ(post.body, backend_.requestsTo("POST", access::paths::kAccessSetupStaging).front().body)
        << "only the journaled request is sent";
  }
  EXPECT_EQ(backend_.activationCommits(), 1u);
  EXPECT_FALSE(backend_.currentStaging().has_value()) << "the activation made the staged keys the account's";
  EXPECT_TRUE(runTask(next.keyManager->hasCompletedPersonalAccessSetup()));
}

}  // namespace
}  // namespace qv::encryption_settings
