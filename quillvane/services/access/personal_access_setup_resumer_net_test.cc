// Finishing a half-done Personal set-up through the finish-setup operation,
// over the loopback backend's data-access state and staging, a real key
// manager and a scripted finisher and gate.
#include "quillvane/services/access/personal_access_setup_resumer.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/ids/uuid.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/services/access/personal_access_setup_resume_operation.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/access/testing/setup_staging_documents.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/keys/testing/staged_setup.h"
#include "quillvane_crypto/errors.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv {
namespace {

namespace docs = access::test;
using access::Json;
using State = PersonalAuthorityState;

constexpr char kPrincipal[] = "alice";
constexpr char kUmkKeyId[] = "3b241101-e2bb-4255-8caf-4136c566a962";
constexpr char kDekId[] = "c4f3b2a1-0e9d-4c8b-a7f6-e5d4c3b2a190";
constexpr char kOtherDekId[] = "9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a";
const crypto::SecretKey kUmk(crypto::Bytes(32, 0x51));
const crypto::SecretKey kDek(crypto::Bytes(32, 0x61));
const crypto::SecretKey kCode(crypto::asBytes("1234-5678-9abc-def0"));

// A gate whose runs answer the scripted states in order (the last repeats).
class ScriptedGate final : public PersonalAuthorityReconstructionLifecycle {
 public:
  explicit ScriptedGate(std::deque<State> states) : states_(std::move(states)) {}
  PersonalAuthorityStatus status() const override { return last_; }
  bool hasFinishedRun() const override { return runs > 0; }
  Subscription addListener(std::function<void()>) override { return {}; }
  Task<PersonalAuthorityStatus> run() override {
    ++runs;
    co_await sleepFor(Duration(0));
    last_.state = states_.front();
    if (states_.size() > 1) states_.pop_front();
    co_return last_;
  }
  int runs = 0;

 private:
  std::deque<State> states_;
  PersonalAuthorityStatus last_;
};

class RecordingFinisher final : public PersonalAccessSetupFinisher {
 public:
  Task<void> finish(crypto::DekWrapRecord dekWrap, std::optional<PersonalAccessSetupStagingReceipt> staging) override {
    wraps.push_back(std::move(dekWrap));
    stagings.push_back(std::move(staging));
    co_return;
  }
  std::vector<crypto::DekWrapRecord> wraps;
  std::vector<std::optional<PersonalAccessSetupStagingReceipt>> stagings;
};

template <class T>
std::string failureOf(Task<T> task) {
  try {
    runTask(std::move(task));
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

class SetupResumer : public ::testing::Test {
 protected:
  SetupResumer() {
    world_.backend().enablePortalKeys(kPrincipal);
    world_.backend().enablePersonalAuthority(kOtherDekId);
    world_.backend().enableSetupStaging();
    device_.signIn(kPrincipal);
  }

  // The finish-setup operation over a resumer of these collaborators.
  PersonalAccessSetupResumeOperation operationWith(std::deque<State> gateStates, bool withStaging = true) {
    gate_ = std::make_shared<ScriptedGate>(std::move(gateStates));
    PersonalAccessSetupResumer::Collaborators with;
    with.lifecycle = gate_;
    auto client = std::make_shared<PersonalDataAccessStateClient>(world_.api(), kPrincipal);
    with.observe = [this, client]() -> Task<PersonalDataAccessObservation> {
      if (observed_) co_return *observed_;
      co_return co_await client->inspectObservation();
    };
    with.keyManager = keyManager_;
    with.loadLocalPersonalDekWraps = [this]() -> Task<std::vector<crypto::DekWrapRecord>> { co_return localWraps_; };
    with.finisher = finisher_;
    if (withStaging) with.staging = staging_;
    auto resumer = std::make_shared<PersonalAccessSetupResumer>(std::move(with));
    return PersonalAccessSetupResumeOperation{[resumer] { return resumer->resume(); }};
  }
  void holdUmk() {
    runTask(keyManager_->warmup());
    keys::EpochKeyManagerTestAccess access(*keyManager_);
    access.umkKeysById()[kUmkKeyId] = kUmk;
    access.latestUmkKid() = kUmkKeyId;
  }
  void setupInProgress(Json setup) { world_.backend().setDataAccessState("setup_in_progress", std::move(setup)); }
  // A staging of real key material on the backend, as another device left it.
  PersonalAccessSetupStagingReceipt stageElsewhere() {
    keys::test::KeyManagerWorld maker;
    maker.signIn(kPrincipal);
    std::unique_ptr<keys::EpochKeyManager> manager = maker.newManager();
    docs::SetupMaterial material;
    material.umkWrap = runTask(manager->createRecoveryWrapForUmk(kUmk, kUmkKeyId, kCode));
    material.keypair = *runTask(manager->generateAndWrapUmkKeypair(kUmk, kUmkKeyId));
    const std::string wrapId = access::personalAccessSetupDekWrapId(kPrincipal, docs::kSetupRequestId);
    material.dekWrap = keys::test::personalDekWrapUnder(kDek, kDekId, kUmk, kUmkKeyId, kPrincipal, wrapId);
    return runTask(staging_->stage(material.dekWrap, docs::kSetupRequestId, material.keypair, material.umkWrap));
  }
  std::size_t serverCalls() { return world_.backend().requests().size(); }

  access::test::PortalApiWorld world_{kPrincipal};
  keys::test::KeyManagerWorld device_{[] {
    keys::EpochKeyManagerOptions options;
    options.personalSetupImportGuard = [](std::string, std::string, std::string) -> Task<void> { co_return; };
    return options;
  }()};
  std::shared_ptr<keys::EpochKeyManager> keyManager_ = device_.newManager();
  std::shared_ptr<PersonalAccessSetupStagingCoordinator> staging_ =
      std::make_shared<PersonalAccessSetupStagingCoordinator>(
          world_.api(),
          std::make_shared<journals::PersonalAccessSetupStagingJournalStore>(
              "p_resumer", kPrincipal, std::make_shared<test::InMemorySecureStorage>()),
          kPrincipal);
  std::shared_ptr<RecordingFinisher> finisher_ = std::make_shared<RecordingFinisher>();
  std::shared_ptr<ScriptedGate> gate_;
  std::vector<crypto::DekWrapRecord> localWraps_;
  // In place of the server's answer, when set.
  std::optional<PersonalDataAccessObservation> observed_;
};

TEST_F(SetupResumer, NothingToFinishAnswersTheGateAtOnce) {
  for (State state : {State::notSetUp, State::notRequired, State::restored}) {
    PersonalAccessSetupResumeOperation operation = operationWith({state});
    const std::size_t before = serverCalls();
    EXPECT_EQ(runTask(operation.resume()).state, state);
    EXPECT_EQ(serverCalls(), before) << "nothing is read from the server";
    EXPECT_TRUE(finisher_->wraps.empty());
  }
}

TEST_F(SetupResumer, RefusalsChangeNothing) {
  struct Row {
    const char* name;
    State gate;
    std::string dataAccess;
    Json setup;
    bool withStaging;
    std::string failure;
  };
  const Json staged = {{"umk_key_id", kUmkKeyId},
                       {"dek_id", kDekId},
                       {"setup_request_id", docs::kSetupRequestId},
                       {"personal_dek_wrap_id", access::personalAccessSetupDekWrapId(kPrincipal, docs::kSetupRequestId)}};
  const std::vector<Row> rows = {
      {"gate pending", State::pending, "setup_in_progress", staged, true,
       "Resolve the current Data access check before finishing setup."},
      {"gate contained", State::contained, "setup_in_progress", staged, true,
       "Resolve the current Data access check before finishing setup."},
      {"server no longer in set-up", State::setupInProgress, "existing", nullptr, true,
       "Access setup changed. Check Data access again."},
      {"staged without a staging coordinator", State::setupInProgress, "setup_in_progress", staged, false,
       "Portable Personal setup is unavailable."},
      {"local without the UMK", State::setupInProgress, "setup_in_progress",
       Json{{"umk_key_id", kUmkKeyId}, {"dek_id", nullptr}}, true,
       "Unlock the original access key in Data access to finish setup."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    world_.backend().setDataAccessState(row.dataAccess, row.setup);
    PersonalAccessSetupResumeOperation operation = operationWith({row.gate}, row.withStaging);
    EXPECT_EQ(failureOf(operation.resume()), row.failure);
    EXPECT_TRUE(finisher_->wraps.empty());
  }
}

TEST_F(SetupResumer, AStagedSetupWithoutItsKeysAsksForTheUnlockAndThenFinishes) {
  const PersonalAccessSetupStagingReceipt staged = stageElsewhere();
  setupInProgress({{"umk_key_id", kUmkKeyId},
                   {"dek_id", kDekId},
                   {"setup_request_id", docs::kSetupRequestId},
                   {"personal_dek_wrap_id", staged.personalDekWrapId}});
  // On the staged road a gate at notSetUp after finishing counts as done.
  PersonalAccessSetupResumeOperation operation =
      operationWith({State::setupInProgress, State::setupInProgress, State::notSetUp});

  std::optional<PersonalAccessSetupStagingReceipt> asked;
  try {
    runTask(operation.resume());
  } catch (const PersonalAccessSetupUnlockRequired& required) {
    asked = required.receipt();
  }
  ASSERT_TRUE(asked.has_value()) << "the staged keys are not on this device";
  EXPECT_EQ(asked->response, staged.response);
  EXPECT_TRUE(finisher_->wraps.empty());
  const auto reads = world_.backend().requestsTo("GET", access::paths::kAccessSetupStaging);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].query, std::string("request_id=") + docs::kSetupRequestId);

  runTask(staging_->unlock(*asked, *keyManager_, std::nullopt, kCode));
  EXPECT_EQ(runTask(operation.resume()).state, State::notSetUp);
  ASSERT_EQ(finisher_->wraps.size(), 1u);
  EXPECT_EQ(finisher_->wraps[0], staged.personalDekWrap);
  ASSERT_TRUE(finisher_->stagings[0].has_value());
  EXPECT_EQ(finisher_->stagings[0]->response, staged.response);
  EXPECT_EQ(gate_->runs, 3);
}

TEST_F(SetupResumer, AStagingThatNamesOtherKeysIsASetupThatChanged) {
  const PersonalAccessSetupStagingReceipt staged = stageElsewhere();
  setupInProgress({{"umk_key_id", kUmkKeyId},
                   {"dek_id", kOtherDekId},
                   {"setup_request_id", docs::kSetupRequestId},
                   {"personal_dek_wrap_id", staged.personalDekWrapId}});
  PersonalAccessSetupResumeOperation operation = operationWith({State::setupInProgress});
  EXPECT_EQ(failureOf(operation.resume()), "Access setup changed. Check Data access again.");
}

crypto::DekWrapRecord localWrap(const std::string& dekId, const std::string& umkKeyId = kUmkKeyId) {
  crypto::DekWrapRecord wrap;
  wrap.storedWrapId = generateUuidV4();
  wrap.dekId = dekId;
  wrap.accessKeyId = umkKeyId;
  wrap.domain = "personal";
  wrap.ciphertext = "c2VhbGVk";
  return wrap;
}

TEST_F(SetupResumer, TheLocalRoadFinishesTheOneMatchingWrapAndNeedsTheGateToSeeIt) {
  holdUmk();
  crypto::DekWrapRecord workspace = localWrap(kDekId);
  workspace.domain = "workspace";
  localWraps_ = {localWrap(kDekId), localWrap(kOtherDekId), localWrap(kDekId, kOtherDekId), workspace};
  // A request id without a wrap id takes the local road.
  PersonalDataAccessObservation seen;
  seen.state = PersonalDataAccessState::setupInProgress;
  seen.umkKeyId = kUmkKeyId;
  seen.dekId = kDekId;
  seen.setupRequestId = docs::kSetupRequestId;
  observed_ = seen;

  PersonalAccessSetupResumeOperation done = operationWith({State::setupInProgress, State::restored});
  EXPECT_EQ(runTask(done.resume()).state, State::restored);
  ASSERT_EQ(finisher_->wraps.size(), 1u);
  EXPECT_EQ(finisher_->wraps[0], localWraps_[0]);
  EXPECT_FALSE(finisher_->stagings[0].has_value());
  EXPECT_EQ(world_.backend().countOf("GET", access::paths::kAccessSetupStaging), 0u);

  PersonalAccessSetupResumeOperation unseen = operationWith({State::setupInProgress, State::notSetUp});
  EXPECT_EQ(failureOf(unseen.resume()), "Setup completion has not been verified. Try finishing setup again.");

  // Without a DEK id both wraps under the UMK match: neither is chosen.
  observed_.reset();
  world_.backend().setDataAccessState("setup_in_progress", {{"umk_key_id", kUmkKeyId}, {"dek_id", nullptr}});
  PersonalAccessSetupResumeOperation ambiguous = operationWith({State::setupInProgress});
  EXPECT_EQ(failureOf(ambiguous.resume()), "The saved setup data could not be matched. Open Data access.");
  EXPECT_EQ(finisher_->wraps.size(), 2u);
}

TEST_F(SetupResumer, ConcurrentResumesShareOneRun) {
  PersonalAccessSetupResumeOperation operation = operationWith({State::notSetUp});
  std::vector<Task<PersonalAuthorityStatus>> both;
  both.push_back(operation.resume());
  both.push_back(operation.resume());
  const std::vector<PersonalAuthorityStatus> statuses = runTask(whenAll(std::move(both)));
  EXPECT_EQ(statuses.size(), 2u);
  EXPECT_EQ(gate_->runs, 1);
}

}  // namespace
}  // namespace qv
