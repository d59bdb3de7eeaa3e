// The set-up staging exchange over the session's real keyring and the
// loopback backend: the journal is written before the request leaves and
// the same bytes are sent after a crash, a journaled staging is used without
// asking the server, a 409 settles on the account's current staging, and a
// staged set-up opens on another device with the Access Code alone.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/services/access/personal_access_setup_staging_coordinator.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/access/testing/setup_staging_documents.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/keys/testing/staged_setup.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "quillvane_crypto/errors.h"
#include "testing/fakes/spawn_self.h"

namespace qv {
namespace {

namespace docs = access::test;
using access::Json;
using Receipt = PersonalAccessSetupStagingReceipt;

constexpr char kPrincipal[] = "alice";
constexpr char kProfileVariable[] = "QV_STAGING_CHILD_PROFILE";
constexpr char kBackendVariable[] = "QV_STAGING_CHILD_BACKEND";
constexpr char kOtherRequestId[] = "22222222-2222-4222-8222-222222222222";

template <class T>
std::string failureOf(Task<T> task) {
  try {
    runTask(std::move(task));
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// Awaits a staging; its failure, if any, lands in `failure`.
Task<void> settled(Task<Receipt> staging, std::string* failure) {
  try {
    co_await std::move(staging);
  } catch (const std::exception& error) {
    if (!failure) throw;
    *failure = error.what();
  }
}

class SetupStaging : public ::testing::Test {
 protected:
  SetupStaging() {
    world_.backend().enablePortalKeys(kPrincipal);
    world_.backend().enableSetupStaging();
  }
  ~SetupStaging() override { runTask(journalOf(profile_)->clear()); }

  std::shared_ptr<journals::PersonalAccessSetupStagingJournalStore> journalOf(const std::string& profile) {
    return std::make_shared<journals::PersonalAccessSetupStagingJournalStore>(
        profile, kPrincipal, std::make_shared<ProfileScopedSecureStorage>(profile, keyring_));
  }
  // A new coordinator, as a new process makes one.
  PersonalAccessSetupStagingCoordinator coordinatorFor(const std::string& profile, const std::string& baseUrl = "") {
    return PersonalAccessSetupStagingCoordinator(baseUrl.empty() ? world_.api() : world_.apiAt(baseUrl),
                                                 journalOf(profile), kPrincipal);
  }
  Task<Receipt> stage(PersonalAccessSetupStagingCoordinator& coordinator, const docs::SetupMaterial& material,
                      const std::string& requestId = docs::kSetupRequestId) {
    return coordinator.stage(material.dekWrap, requestId, material.keypair, material.umkWrap);
  }
  std::vector<std::string> stagingBodies() {
    std::vector<std::string> bodies;
    for (const auto& request : world_.backend().requestsTo("POST", access::paths::kAccessSetupStaging)) {
      bodies.push_back(request.body);
    }
    return bodies;
  }

  access::test::PortalApiWorld world_;
  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", ::qv::test::secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
  const std::string profile_ = "p_" + generateUuidV4();
  const docs::SetupMaterial material_ = docs::setupMaterial(kPrincipal);
};

// The child: stages against a backend that never answers.
class SetupStagingChild : public SetupStaging {};
TEST_F(SetupStagingChild, JournalsAndHangs) {
  const char* profile = std::getenv(kProfileVariable);
  const char* backend = std::getenv(kBackendVariable);
  if (!profile || !backend) GTEST_SKIP() << "only as the child of a crash test";
  auto coordinator = coordinatorFor(profile, backend);
  runTask(stage(coordinator, material_));
}

TEST_F(SetupStaging, AProcessKilledBeforeItsPostLeavesTheJournaledBytesForResumeSaved) {
  // The child's requests go to a stand-in that holds them: the account's
  // backend never sees its POST.
  test::FakeBackend holding(kPrincipal);
  holding.hangOnce("POST", access::paths::kAccessSetupStaging);
  const pid_t child = test::spawnSelfCase("SetupStagingChild.JournalsAndHangs",
                                          {std::string(kProfileVariable) + "=" + profile_,
                                           std::string(kBackendVariable) + "=" + holding.baseUrl()});
  ASSERT_GT(child, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (holding.countOf("POST", access::paths::kAccessSetupStaging) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  holding.stop();
  const auto left = runTask(journalOf(profile_)->read());
  ASSERT_TRUE(left.has_value()) << "the journal is written before the request leaves";
  EXPECT_TRUE(left->response().is_null());
  EXPECT_TRUE(stagingBodies().empty());

  auto next = coordinatorFor(profile_);
  const std::optional<Receipt> receipt = runTask(next.resumeSaved());
  ASSERT_TRUE(receipt.has_value());
  const std::vector<std::string> bodies = stagingBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(Json::parse(bodies[0]), left->request()) << "the journaled request, unchanged";
  EXPECT_EQ(receipt->requestId, docs::kSetupRequestId);
  const auto settled = runTask(journalOf(profile_)->read());
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settled->response(), receipt->response);
}

TEST_F(SetupStaging, AJournaledStagingIsReturnedWithoutAnyRequest) {
  auto first = coordinatorFor(profile_);
  const Receipt staged = runTask(stage(first, material_));
  EXPECT_EQ(stagingBodies().size(), 1u);

  // A later process whose backend is another stand-in: its log stays empty.
  test::FakeBackend silent(kPrincipal);
  auto later = coordinatorFor(profile_, silent.baseUrl());
  const Receipt again = runTask(stage(later, material_));
  EXPECT_EQ(again.response, staged.response);
  const std::optional<Receipt> saved = runTask(later.resumeSaved());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->response, staged.response);
  EXPECT_TRUE(silent.requests().empty());
}

TEST_F(SetupStaging, OtherKeysAreRefusedAndNothingIsSent) {
  auto coordinator = coordinatorFor(profile_);
  runTask(stage(coordinator, material_));
  const std::size_t before = world_.backend().requests().size();

  const docs::SetupMaterial other = docs::setupMaterial(kPrincipal, kOtherRequestId);
  EXPECT_EQ(failureOf(stage(coordinator, other, kOtherRequestId)),
            "The saved Personal setup cannot be rebound to different keys.");
  // Material that does not fit fails at the call, before any read.
  docs::SetupMaterial unfit = material_;
  unfit.dekWrap.accessKeyId = docs::kDekId;
  EXPECT_THROW(stage(coordinator, unfit), crypto::ArgumentError);
  EXPECT_EQ(world_.backend().requests().size(), before);
}

TEST_F(SetupStaging, AConflictSettlesOnTheOtherDevicesStagingAndALaterStageFailsItsReadback) {
  const docs::SetupMaterial otherDevice = docs::setupMaterial(kPrincipal, kOtherRequestId);
  const Json otherStaging =
      docs::stagingFor(docs::setupRequest(otherDevice, kPrincipal, kOtherRequestId), kPrincipal);
  world_.backend().seedCurrentStaging(otherStaging);

  auto coordinator = coordinatorFor(profile_);
  const Receipt won = runTask(stage(coordinator, material_));
  EXPECT_EQ(won.requestId, kOtherRequestId);
  EXPECT_EQ(won.response, otherStaging);
  EXPECT_EQ(world_.backend().countOf("GET", access::paths::kAccessSetupStaging), 1u);
  const auto journaled = runTask(journalOf(profile_)->read());
  ASSERT_TRUE(journaled.has_value());
  EXPECT_EQ(journaled->response(), otherStaging);
  EXPECT_EQ(journaled->request()["request_id"], docs::kSetupRequestId);

  auto later = coordinatorFor(profile_);
  EXPECT_EQ(failureOf(stage(later, material_)), access::kSetupStagingReadbackMismatch);
  EXPECT_EQ(stagingBodies().size(), 1u);
}

TEST_F(SetupStaging, IdenticalStagesShareOnePostAndOtherMaterialMeanwhileIsRefused) {
  auto coordinator = coordinatorFor(profile_);
  std::vector<Task<Receipt>> both;
  both.push_back(stage(coordinator, material_));
  both.push_back(stage(coordinator, material_));
  const std::vector<Receipt> receipts = runTask(whenAll(std::move(both)));
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_EQ(receipts[0].response, receipts[1].response);
  EXPECT_EQ(stagingBodies().size(), 1u);

  // While a staging runs, a stage with other material fails.
  const std::string freshProfile = "p_" + generateUuidV4();
  auto fresh = coordinatorFor(freshProfile);
  const docs::SetupMaterial other = docs::setupMaterial(kPrincipal, kOtherRequestId);
  std::string refused;
  std::vector<Task<void>> racing;
  racing.push_back(settled(stage(fresh, material_), nullptr));
  racing.push_back(settled(stage(fresh, other, kOtherRequestId), &refused));
  runTask(whenAll(std::move(racing)));
  EXPECT_EQ(refused, "Concurrent Personal setup material changed.");
  runTask(journalOf(freshProfile)->clear());
}

TEST_F(SetupStaging, AServerErrorKeepsTheRequestWithoutAResponse) {
  world_.backend().script("POST", access::paths::kAccessSetupStaging, test::FakeBackend::html(500));
  auto coordinator = coordinatorFor(profile_);
  try {
    runTask(stage(coordinator, material_));
    ADD_FAILURE() << "a 500 must fail the staging";
  } catch (const PersonalAccessSetupStagingFailure& failure) {
    EXPECT_EQ(failure.statusCode(), 500);
  }
  const auto kept = runTask(journalOf(profile_)->read());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->request(), docs::setupRequest(material_, kPrincipal));
  EXPECT_TRUE(kept->response().is_null());
  // The next attempt sends the same bytes and settles.
  EXPECT_EQ(runTask(stage(coordinator, material_)).requestId, docs::kSetupRequestId);
  const std::vector<std::string> bodies = stagingBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);
}

TEST_F(SetupStaging, FetchReadsOneRequestsStagingBack) {
  auto coordinator = coordinatorFor(profile_);
  const Receipt staged = runTask(stage(coordinator, material_));
  EXPECT_EQ(runTask(coordinator.fetch(std::string(docs::kSetupRequestId))).response, staged.response);
  const auto reads = world_.backend().requestsTo("GET", access::paths::kAccessSetupStaging);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].query, std::string("request_id=") + docs::kSetupRequestId);
  try {
    runTask(coordinator.fetch(std::string(kOtherRequestId)));
    ADD_FAILURE() << "an unknown request is no staging";
  } catch (const PersonalAccessSetupStagingFailure& failure) {
    EXPECT_EQ(failure.statusCode(), 404);
  }
}

// ---- Opening a staged set-up with real keys

const crypto::SecretKey kUmk(crypto::Bytes(32, 0x51));
const crypto::SecretKey kDek(crypto::Bytes(32, 0x61));
const crypto::SecretKey kCode(crypto::asBytes("1234-5678-9abc-def0"));
constexpr char kUmkKeyId[] = "3b241101-e2bb-4255-8caf-4136c566a962";
constexpr char kDekId[] = "c4f3b2a1-0e9d-4c8b-a7f6-e5d4c3b2a190";

TEST_F(SetupStaging, UnlockImportsTheStagedKeysSoBothResolve) {
  keys::test::KeyManagerWorld maker;
  maker.signIn(kPrincipal);
  std::unique_ptr<keys::EpochKeyManager> makerManager = maker.newManager();
  docs::SetupMaterial material;
  material.umkWrap = runTask(makerManager->createRecoveryWrapForUmk(kUmk, kUmkKeyId, kCode));
  material.keypair = *runTask(makerManager->generateAndWrapUmkKeypair(kUmk, kUmkKeyId));
  const std::string wrapId = access::personalAccessSetupDekWrapId(kPrincipal, docs::kSetupRequestId);
  material.dekWrap = keys::test::personalDekWrapUnder(kDek, kDekId, kUmk, kUmkKeyId, kPrincipal, wrapId);
  material.dekWrap.metadata["setup_request_id"] = docs::kSetupRequestId;

  auto coordinator = coordinatorFor(profile_);
  const Receipt receipt = runTask(stage(coordinator, material));

  keys::EpochKeyManagerOptions options;
  options.personalSetupImportGuard = [](std::string, std::string, std::string) -> Task<void> { co_return; };
  keys::test::KeyManagerWorld device(options);
  device.signIn(kPrincipal);
  std::unique_ptr<keys::EpochKeyManager> deviceManager = device.newManager();
  EXPECT_EQ(failureOf(coordinator.unlock(receipt, *deviceManager, std::nullopt, std::nullopt)),
            "The staged Personal setup unlock is not bound.");
  Receipt foreign = receipt;
  foreign.canonicalPrincipalId = "bob";
  EXPECT_EQ(failureOf(coordinator.unlock(foreign, *deviceManager, std::nullopt, kCode)),
            "The staged Personal setup unlock is not bound.");
  EXPECT_EQ(failureOf(coordinator.unlock(receipt, *deviceManager, std::nullopt, crypto::SecretKey(crypto::asBytes("wrong")))),
            "The Personal setup access method did not unlock.");

  EXPECT_EQ(failureOf(coordinator.unlock(receipt, *deviceManager, std::nullopt, kCode)), "");
  const std::optional<keys::ResolvedKey> umk = runTask(deviceManager->resolveUmk(std::string(kUmkKeyId)));
  ASSERT_TRUE(umk.has_value());
  EXPECT_EQ(umk->key, kUmk);
  const crypto::DekResolutionResult dek = runTask(deviceManager->resolvePersonalDekById(kDekId));
  EXPECT_EQ(dek.status, crypto::DekResolutionStatus::ok);
  ASSERT_TRUE(dek.key.has_value());
  EXPECT_EQ(*dek.key, kDek);
}

}  // namespace
}  // namespace qv
