// The forward engine over a profile re-keyed on real files and the session's
// keyring, its resolved history in the real artifact store, and the loopback
// recovery service: staging pages, the advance rounds, the activation
// read-back and the fetch-back, and what each refusal of the server gives.
#include "quillvane/services/recovery/personal_recovery_forward_engine.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/recovery/personal_recovery_history_resolution_service.h"
#include "quillvane/services/recovery/personal_recovery_staging_pages.h"
#include "quillvane/services/recovery/testing/rekey_world.h"
#include "testing/fakes/fake_recovery_service.h"
#include "testing/fakes/spawn_self.h"
#include "testing/fakes/temp_dir.h"

namespace qv::recovery {
namespace {

using OJson = nlohmann::ordered_json;
using test::RekeyWorld;
using Route = qv::test::FakeRecoveryService::Route;

const std::string kServerCheckpoint(64, '5');
const std::string kManifestId(64, '6');
const std::string kObservation(64, '7');
constexpr char kChildVariable[] = "QV_FORWARD_ENGINE_CHILD";

Task<void> acceptAll(const PersonalResolvedHistoryArtifact&) { co_return; }
Task<PersonalResolvedHistoryArtifact> give(PersonalResolvedHistoryArtifact artifact) { co_return artifact; }
Task<bool> yes() { co_return true; }
Task<bool> no() { co_return false; }

// The forward reopen over the real store; the decryptability check of the
// resolution service is its own concern.
class StoreReopen final : public PersonalRecoveryHistoryResolutionController {
 public:
  StoreReopen(std::shared_ptr<PersonalResolvedHistoryArtifactStore> store, std::string dekId, crypto::SecretKey key,
              std::string operationId)
      : store_(std::move(store)), dek_id_(std::move(dekId)), key_(std::move(key)), operation_(std::move(operationId)) {}
  Task<PersonalRecoveryResolutionDraft> inspectForResolution() override { throw std::logic_error("unused"); }
  Task<PersonalResolvedHistoryStoredArtifact> finalize(PersonalRecoveryResolutionDraft,
                                                       PersonalRecoveryResolutionRequest) override {
    throw std::logic_error("unused");
  }
  Task<std::optional<PersonalResolvedHistoryStoredArtifact>> reopenAfterRestart() override {
    throw std::logic_error("unused");
  }
  Task<PersonalResolvedHistoryStoredArtifact> reopenForForwardRecovery() override {
    ++reopens;
    return store_->reopenForForwardRecovery(dek_id_, key_, operation_, acceptAll);
  }
  int reopens = 0;

 private:
  std::shared_ptr<PersonalResolvedHistoryArtifactStore> store_;
  std::string dek_id_;
  crypto::SecretKey key_;
  std::string operation_;
};

struct Failure {
  std::string code;
  std::string message;
};

class ForwardEngine : public ::testing::Test {
 protected:
  ForwardEngine() {
    world_.unlock();
    LocalPersonalRekeyPreparation preparation = runTask(world_.orchestrator->preparePersonalRekey());
    runTask(world_.orchestrator->completePersonalRekey(std::move(preparation)));
    state_ = *runTask(world_.hold->inspect()).state;
    bundle_ = runTask(world_.hold->readPendingBundleForRecovery(state_.operationId));
    store_ = std::make_shared<PersonalResolvedHistoryArtifactStore>(world_.profileId(), world_.profileDir() / "recovery",
                                                                    world_.storage);
  }

  PersonalEncryptedHistoryRecord record(int index, std::size_t payloadBytes = 40, bool deleted = false) const {
    PersonalEncryptedHistoryRecord r;
    char id[16];
    std::snprintf(id, sizeof id, "r-%05d", index);
    r.recordId = id;
    r.canonicalPrincipalId = test::kPrincipal;
    r.ownerAliasId = "u1";
    r.start = 1'773'000'000 + index * 60;
    r.end = r.start + 30;
    r.isDeleted = deleted;
    r.hlc = "hlc-" + std::to_string(index);
    r.nodeId = "node-1";
    r.modified = "2026-03-01T10:00:" + std::to_string(10 + index % 50) + "Z";
    r.encryptedPayload = std::string(payloadBytes, 'p');
    r.dekId = *state_.candidatePersonalDekId;
    r.payloadId = "payload-" + std::to_string(index);
    return r;
  }

  PersonalRecoveryResolutionBinding binding() const {
    PersonalRecoveryResolutionBinding b;
    b.profileId = world_.profileId();
    b.operationId = state_.operationId;
    b.canonicalPrincipalId = test::kPrincipal;
    b.recognizedLocalOwnerAliases = {"u1"};
    b.sourceBackupId = "backup-1";
    b.sourceArtifactSha256 = std::string(64, '1');
    b.sourceHistoryCheckpoint = std::string(64, '2');
    b.candidateHistoryCheckpoint = *state_.candidateHistoryCheckpoint;
    b.serverManifestId = kManifestId;
    b.serverHistoryCheckpoint = kServerCheckpoint;
    return b;
  }

  // Stores the resolved history and opens the server operation.
  void prepare(std::vector<PersonalEncryptedHistoryRecord> records, std::string capability =
                                                                         "personal_dek_activation_lineage.v1") {
    PersonalResolvedHistoryArtifact artifact(binding(), *state_.candidatePersonalDekId, {},
                                             PersonalRecoveryResolutionMode::automaticEqual, std::move(records));
    PersonalResolvedHistoryBuilder builder = [artifact]() { return give(artifact); };
    stored_ = runTask(store_->persistOrReuse(binding(), std::move(builder), *state_.candidatePersonalDekId,
                                             bundle_.candidateUmk, {}, acceptAll));
    qv::test::FakeRecoveryService::Operation operation;
    operation.operationId = state_.operationId;
    operation.canonicalPrincipalId = test::kPrincipal;
    operation.recoveryCapability = std::move(capability);
    operation.sourceUmkKeyId = state_.sourceUmkKeyId;
    operation.candidateUmkKeyId = state_.candidateUmkKeyId;
    operation.candidatePersonalDekId = *state_.candidatePersonalDekId;
    operation.sourcePersonalDekId = state_.sourcePersonalDekHeadId.value_or(state_.sourcePersonalDekIds.front());
    operation.expectedObservationVersion = kObservation;
    operation.expectedHistoryCheckpoint = {{"contract", "personal_history_checkpoint.v1"},
                                           {"status", "available"},
                                           {"digest", kServerCheckpoint},
                                           {"record_count", 0},
                                           {"tombstone_count", 0}};
    service_.addOperation(std::move(operation));
  }

  std::shared_ptr<PersonalRecoveryForwardEngine> engine(bool enrolled = true, bool lineage = true,
                                                       std::shared_ptr<QuillvaneApiService> api = nullptr) {
    PersonalRecoveryForwardEngineCollaborators with;
    with.api = api ? api : api_.api();
    with.holdStore = world_.hold;
    reopen_ = std::make_shared<StoreReopen>(store_, *state_.candidatePersonalDekId, bundle_.candidateUmk,
                                            state_.operationId);
    with.resolution = reopen_;
    with.runRecoveryPromotion = enrolled ? yes : no;
    with.lineageEnrolled = lineage ? yes : no;
    return std::make_shared<PersonalRecoveryForwardEngine>(std::move(with));
  }

  Failure failureOf(const std::shared_ptr<PersonalRecoveryForwardEngine>& forward) {
    try {
      runTask(forward->runOrResume());
    } catch (const PersonalRecoveryForwardException& error) {
      return {error.code(), error.what()};
    } catch (const std::exception& error) {
      return {"other", error.what()};
    }
    return {"none", ""};
  }

  std::vector<std::size_t> pageSizes() const {
    std::vector<std::size_t> sizes;
    for (const OJson& page : service_.stagedPages(state_.operationId)) sizes.push_back(page["records"].size());
    return sizes;
  }

  qv::test::TempDir root_;
  RekeyWorld world_{"data", std::nullopt, root_.path()};
  access::test::PortalApiWorld api_{test::kPrincipal};
  qv::test::FakeRecoveryService service_{api_.backend()};
  recovery_hold::LocalRecoveryPendingState state_;
  recovery_hold::LocalRecoveryPendingKeyBundle bundle_;
  std::shared_ptr<PersonalResolvedHistoryArtifactStore> store_;
  std::optional<PersonalResolvedHistoryStoredArtifact> stored_;
  std::shared_ptr<StoreReopen> reopen_;
};

TEST_F(ForwardEngine, NoRecordsStageOnePageAndReachServerVerification) {
  prepare({});
  auto forward = engine();
  const PersonalRecoveryForwardStatus status = runTask(forward->runOrResume());
  EXPECT_EQ(status.state(), "server_verified");
  EXPECT_EQ(status.holdState(), std::optional<std::string>("mutation_started"));

  const std::vector<OJson> pages = service_.stagedPages(state_.operationId);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0]["page_index"], 0);
  EXPECT_EQ(pages[0]["binding"]["page_count"], 1);
  EXPECT_EQ(pages[0]["records"], OJson::array());
  EXPECT_EQ(service_.count(Route::hold), 1u);
  EXPECT_EQ(service_.count(Route::stagingComplete), 1u);
  EXPECT_EQ(service_.count(Route::apply), 1u);

  std::vector<std::string> fetches;
  for (const auto& entry : service_.log()) {
    if (entry.route == Route::fetch) fetches.push_back(entry.target);
  }
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_NE(fetches[0].find("?scope=personal&operation_id=" + state_.operationId + "&hold_generation="),
            std::string::npos);
  EXPECT_NE(fetches[0].find("&page_size=50&offset=0"), std::string::npos);

  // The advance from "history_applied" carried what was fetched back.
  const std::vector<OJson> advances = service_.advanceBodies(state_.operationId);
  ASSERT_FALSE(advances.empty());
  const OJson& verification = advances.back()["desktop_verification"];
  EXPECT_EQ(verification["contract"], "personal_recovery_desktop_verification.v1");
  EXPECT_EQ(verification["encrypted_envelope_digest"], stored_->receipt.encryptedEnvelopeDigest);
  EXPECT_EQ(verification["record_count"], 0);
  for (std::size_t i = 0; i + 1 < advances.size(); ++i) EXPECT_TRUE(advances[i]["desktop_verification"].is_null());

  // The key bundle keeps the binding and the verified activation answer.
  const auto bundle = runTask(world_.hold->readPendingBundleForRecovery(state_.operationId));
  EXPECT_EQ(bundle.recoveryHoldGeneration, service_.holdGeneration(state_.operationId));
  EXPECT_EQ(bundle.dekActivationRequestId, recovery_hold::personalDekActivationRequestIdFor(state_.operationId));
  ASSERT_TRUE(bundle.dekActivationResponse.has_value());
  EXPECT_EQ((*bundle.dekActivationResponse)["transition_mode"], "recovery_promotion");

  // The verified history and its adoption proof.
  const PersonalRecoveryVerifiedHistory verified = runTask(forward->reopenVerifiedHistory(status));
  EXPECT_EQ(verified.localAdoptionProof["contract"], "personal_recovery_local_adoption.v1");
  EXPECT_EQ(verified.localAdoptionProof["encrypted_envelope_digest"], stored_->receipt.encryptedEnvelopeDigest);
  EXPECT_EQ(verified.stored.receipt.artifactSha256, stored_->receipt.artifactSha256);

  // The read-back alone, as a resumed completion asks for it.
  const std::size_t readbacks = service_.count(Route::readback);
  runTask(forward->verifyActivationReadback(status));
  EXPECT_EQ(service_.count(Route::readback), readbacks + 2);

  // A rerun on the verified operation only re-checks; no second hold.
  EXPECT_EQ(runTask(forward->runOrResume()).state(), "server_verified");
  EXPECT_EQ(service_.count(Route::hold), 1u);

  // A read-back that no longer equals the answer the bundle keeps.
  service_.replaceActivationReadback();
  try {
    runTask(forward->verifyActivationReadback(status));
    ADD_FAILURE() << "accepted";
  } catch (const PersonalRecoveryForwardException& error) {
    EXPECT_EQ(error.code(), "activation_receipt_mismatch");
    EXPECT_STREQ(error.what(), "The retained recovery activation receipt changed.");
  }
  EXPECT_EQ(runTask(world_.hold->readPendingBundleForRecovery(state_.operationId)).dekActivationResponse,
            bundle.dekActivationResponse);
}

TEST_F(ForwardEngine, RecordsArePagedByFiftyAndFetchedBackPageByPage) {
  std::vector<PersonalEncryptedHistoryRecord> records;
  for (int i = 0; i < 120; ++i) records.push_back(record(i, 40, i % 7 == 0));
  prepare(records);
  auto forward = engine();
  EXPECT_EQ(runTask(forward->runOrResume()).state(), "server_verified");
  EXPECT_EQ(pageSizes(), (std::vector<std::size_t>{50, 50, 20}));
  for (const OJson& page : service_.stagedPages(state_.operationId)) {
    EXPECT_EQ(page["binding"]["page_count"], 3);
    EXPECT_EQ(page["binding"]["record_count"], 120);
    EXPECT_EQ(page["binding"]["tombstone_count"], 18);
  }
  std::vector<std::string> offsets;
  for (const auto& entry : service_.log()) {
    if (entry.route == Route::fetch) offsets.push_back(entry.target.substr(entry.target.rfind("offset=") + 7));
  }
  EXPECT_EQ(offsets, (std::vector<std::string>{"0", "50", "100"}));
}

TEST_F(ForwardEngine, AnOversizedPageIsSplitInHalfAndEveryBodyRebuilt) {
  // The second page of 50 records of 45,000 bytes is over the bound; 25 of
  // them fit.
  std::vector<PersonalEncryptedHistoryRecord> records;
  for (int i = 0; i < 150; ++i) records.push_back(record(i, i >= 50 && i < 100 ? 45'000 : 40));
  prepare(records);
  auto forward = engine();
  EXPECT_EQ(runTask(forward->runOrResume()).state(), "server_verified");
  EXPECT_EQ(pageSizes(), (std::vector<std::size_t>{50, 25, 25, 50}));
  int index = 0;
  for (const OJson& page : service_.stagedPages(state_.operationId)) {
    EXPECT_EQ(page["binding"]["page_count"], 4);
    EXPECT_EQ(page["page_index"], index++);
    EXPECT_LE(page.dump().size(), kStagingPageByteLimit);
  }
}

TEST_F(ForwardEngine, ARecordAloneOverTheBoundIsRefusedBeforeAnythingIsStaged) {
  prepare({record(0), record(1, kStagingPageByteLimit + 1)});
  const Failure failure = failureOf(engine());
  EXPECT_EQ(failure.code, "staged_artifact_too_large");
  EXPECT_EQ(failure.message, "A recovery record is too large for bounded staging.");
  EXPECT_EQ(service_.count(Route::stagingPage), 0u);
  EXPECT_EQ(service_.state(state_.operationId), "candidate_staged");
}

TEST_F(ForwardEngine, AStuckServerFailsAfterTheTwelfthAdvance) {
  prepare({record(0)});
  service_.stickAdvances();
  const Failure failure = failureOf(engine());
  EXPECT_EQ(failure.code, "recovery_progression_incomplete");
  EXPECT_EQ(failure.message, "Personal recovery did not reach server verification.");
  EXPECT_EQ(service_.count(Route::advance), 12u);
}

TEST_F(ForwardEngine, AHoldGenerationChangedBetweenReadsIsRefused) {
  prepare({record(0)});
  auto forward = engine();
  service_.answerNext(Route::stagingComplete, 503, "");
  EXPECT_EQ(failureOf(forward).code, "recovery_sync_step_failed");
  service_.changeHoldGenerationOnNextRead();
  const Failure failure = failureOf(forward);
  EXPECT_EQ(failure.code, "operation_binding_mismatch");
  EXPECT_EQ(failure.message, "The retained recovery protocol binding changed.");
  const auto bundle = runTask(world_.hold->readPendingBundleForRecovery(state_.operationId));
  EXPECT_EQ(bundle.recoveryHoldGeneration, service_.holdGeneration(state_.operationId));
}

TEST_F(ForwardEngine, ALegacyRecoveryAsksForNoActivationReadBack) {
  prepare({record(0), record(1)}, "legacy");
  EXPECT_EQ(runTask(engine()->runOrResume()).state(), "server_verified");
  EXPECT_EQ(service_.count(Route::readback), 0u);
  EXPECT_EQ(service_.count(Route::readback, 404), 0u);
}

TEST_F(ForwardEngine, HoldAcquisitionFailuresCarryTheServersCode) {
  prepare({record(0)});
  auto forward = engine();
  service_.answerNext(Route::hold, 409, R"({"machine_code":"hold_taken_elsewhere","detail":"x"})");
  Failure failure = failureOf(forward);
  EXPECT_EQ(failure.code, "hold_taken_elsewhere");
  EXPECT_EQ(failure.message, "Recovery hold acquisition failed (409). Local recovery remains pending.");

  service_.answerNext(Route::hold, 409, "<html><body>Conflict</body></html>");
  failure = failureOf(forward);
  EXPECT_EQ(failure.code, "hold_acquisition_failed");
  EXPECT_EQ(failure.message, "Recovery hold acquisition failed (409). Local recovery remains pending.");

  service_.answerNext(Route::hold, 409, R"({"code":"observation_mismatch","machine_code":"ignored"})");
  EXPECT_EQ(failureOf(forward).code, "observation_mismatch");
  service_.answerNext(Route::hold, 409, R"({"code":null,"machine_code":"hold_busy"})");
  EXPECT_EQ(failureOf(forward).code, "hold_busy");
  service_.answerNext(Route::hold, 409, R"({"code":7,"machine_code":"hold_busy"})");
  EXPECT_EQ(failureOf(forward).code, "hold_acquisition_failed");
  EXPECT_EQ(service_.count(Route::stagingPage), 0u);

  // The next call takes the hold and goes on.
  EXPECT_EQ(runTask(forward->runOrResume()).state(), "server_verified");
  EXPECT_EQ(service_.count(Route::hold), 1u);
}

TEST_F(ForwardEngine, AHoldStillMissingAfterItsAcquisitionStopsBeforeStaging) {
  prepare({record(0)});
  auto forward = engine();
  service_.hideHoldOnNextRead();
  // The first read has no hold to hide; the one after the acquisition does.
  const Failure failure = failureOf(forward);
  EXPECT_EQ(failure.code, "hold_binding_mismatch");
  EXPECT_EQ(failure.message, "Forward recovery has no active server hold.");
  EXPECT_EQ(service_.count(Route::stagingPage), 0u);
}

TEST_F(ForwardEngine, EnrollmentAndLineageMustBothBeVerified) {
  prepare({record(0)});
  Failure failure = failureOf(engine(false, true));
  EXPECT_EQ(failure.code, "source_authority_enrollment_required");
  EXPECT_EQ(failure.message, "Candidate Personal authority enrollment remains pending.");
  failure = failureOf(engine(true, false));
  EXPECT_EQ(failure.code, "umk_authority_lineage_unverified");
  EXPECT_EQ(service_.count(Route::advance), 0u);
  // Staged twice from page 0, since the server is still "candidate_staged".
  EXPECT_EQ(service_.count(Route::stagingPage), 2u);
  EXPECT_EQ(runTask(engine()->runOrResume()).state(), "server_verified");
}

TEST_F(ForwardEngine, AFailedStagingPageIsStagedAgainFromPageZero) {
  std::vector<PersonalEncryptedHistoryRecord> records;
  for (int i = 0; i < 120; ++i) records.push_back(record(i));
  prepare(records);
  auto forward = engine();
  service_.answerNext(Route::stagingPage, 200, "{}");
  service_.answerNext(Route::stagingPage, 500, R"({"code":"staging_store_unavailable"})");
  const Failure failure = failureOf(forward);
  EXPECT_EQ(failure.code, "staging_store_unavailable");
  EXPECT_EQ(failure.message, "Recovery input staging failed (500). Local recovery remains pending.");
  EXPECT_EQ(runTask(forward->runOrResume()).state(), "server_verified");
  EXPECT_EQ(pageSizes(), (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_EQ(service_.count(Route::hold), 1u);
}

TEST_F(ForwardEngine, ACompletedOperationIsOnlyReadBack) {
  prepare({record(0)});
  auto forward = engine();
  runTask(forward->runOrResume());
  service_.complete(state_.operationId);
  const std::size_t advances = service_.count(Route::advance);
  const std::size_t readbacks = service_.count(Route::readback);
  EXPECT_TRUE(runTask(forward->runOrResume()).completed());
  EXPECT_EQ(service_.count(Route::advance), advances);
  EXPECT_EQ(service_.count(Route::readback), readbacks + 2);
  // Not ready for adoption any more.
  try {
    runTask(forward->reopenVerifiedHistory(runTask(forward->runOrResume())));
    ADD_FAILURE() << "accepted";
  } catch (const PersonalRecoveryForwardException& error) {
    EXPECT_EQ(error.code(), "operation_state_mismatch");
    EXPECT_STREQ(error.what(), "Personal recovery is not ready for local adoption.");
  }
}

class ForwardEngineRefusal : public ForwardEngine,
                             public ::testing::WithParamInterface<int> {};

struct Refusal {
  const char* name;
  void (*inject)(qv::test::FakeRecoveryService&);
  int records;
  const char* code;
  const char* message;
};

const Refusal kRefusals[] = {
    {"EmptyPageAtItsOwnOffset", [](qv::test::FakeRecoveryService& s) { s.answerEmptyPageAt(0); }, 0,
     "fetch_back_mismatch", "Recovery fetch-back pagination was invalid."},
    {"ServerUnverified", [](qv::test::FakeRecoveryService& s) { s.reportUnverifiedFetch(); }, 60, "fetch_back_mismatch",
     "Recovery fetch-back did not match the resolved artifact."},
    {"ManifestChangedBetweenPages", [](qv::test::FakeRecoveryService& s) { s.changeManifestBetweenPages(); }, 60,
     "fetch_back_mismatch", "Recovery fetch-back changed between pages."},
    {"SecondReadbackDiffers", [](qv::test::FakeRecoveryService& s) { s.differSecondReadback(); }, 1,
     "activation_receipt_mismatch", "The exact recovery activation read-back changed."},
    {"ExtraStatusMember", [](qv::test::FakeRecoveryService& s) { s.addExtraStatusMember(); }, 1,
     "malformed_convergence_response", "The Personal recovery response was malformed."},
    {"HtmlReadback",
     [](qv::test::FakeRecoveryService& s) { s.answerNext(Route::readback, 502, "<html>Bad gateway</html>"); }, 1,
     "activation_receipt_mismatch", "Recovery activation read-back failed (502). Local recovery remains pending."},
    {"ReadbackOfAnotherShape",
     [](qv::test::FakeRecoveryService& s) { s.answerNext(Route::readback, 200, R"({"activation_receipt":{}})"); }, 1,
     "activation_receipt_mismatch", "The complete recovery activation receipt did not verify."},
    {"ApplyRefused",
     [](qv::test::FakeRecoveryService& s) { s.answerNext(Route::apply, 409, R"({"code":"apply_conflict"})"); }, 1,
     "apply_conflict", "Recovery history application failed (409). Local recovery remains pending."},
    {"FetchRefused", [](qv::test::FakeRecoveryService& s) { s.answerNext(Route::fetch, 500, "oops"); }, 1,
     "fetch_back_failed", "Recovery fetch-back failed (500). Local recovery remains pending."},
};

TEST_P(ForwardEngineRefusal, FailsWithItsCodeAndLeavesThePendingRecovery) {
  const Refusal& refusal = kRefusals[GetParam()];
  SCOPED_TRACE(refusal.name);
  std::vector<PersonalEncryptedHistoryRecord> records;
  for (int i = 0; i < refusal.records; ++i) records.push_back(record(i));
  prepare(records);
  refusal.inject(service_);
  const Failure failure = failureOf(engine());
  EXPECT_EQ(failure.code, refusal.code);
  EXPECT_EQ(failure.message, refusal.message);
  EXPECT_TRUE(runTask(world_.hold->inspect()).isValidPending());
  EXPECT_NE(service_.state(state_.operationId), "server_verified");
}

INSTANTIATE_TEST_SUITE_P(Cases, ForwardEngineRefusal, ::testing::Range(0, static_cast<int>(std::size(kRefusals))),
                         [](const auto& info) { return std::string(kRefusals[info.param].name); });

// "<root>\n<profile>\n<backend url>": the engine in a process of its own
// against the parent's recovery service, until the parent ends it.
TEST(ForwardEngineCrashChild, RunsUntilKilled) {
  const char* plan = std::getenv(kChildVariable);
  if (!plan) GTEST_SKIP() << "only as the child of ForwardEngineCrash";
  std::istringstream in(plan);
  std::string root, profile, url;
  std::getline(in, root);
  std::getline(in, profile);
  std::getline(in, url);
  RekeyWorld world("data", profile, std::filesystem::path(root));
  access::test::PortalApiWorld api{test::kPrincipal};
  const auto state = *runTask(world.hold->inspect()).state;
  const auto bundle = runTask(world.hold->readPendingBundleForRecovery(state.operationId));
  auto store =
      std::make_shared<PersonalResolvedHistoryArtifactStore>(world.profileId(), world.profileDir() / "recovery", world.storage);
  PersonalRecoveryForwardEngineCollaborators with;
  with.api = api.apiAt(url);
  with.holdStore = world.hold;
  with.resolution =
      std::make_shared<StoreReopen>(store, *state.candidatePersonalDekId, bundle.candidateUmk, state.operationId);
  with.runRecoveryPromotion = yes;
  with.lineageEnrolled = yes;
  runTask(PersonalRecoveryForwardEngine(std::move(with)).runOrResume());
  FAIL() << "the run ended before it was killed";
}

// 0: killed once the second staging page arrived; n > 0: once the n-th
// advance was made.
class ForwardEngineCrash : public ForwardEngine, public ::testing::WithParamInterface<int> {};

TEST_P(ForwardEngineCrash, TheRerunResumesFromTheServersStateWithOneHold) {
  std::vector<PersonalEncryptedHistoryRecord> records;
  for (int i = 0; i < 120; ++i) records.push_back(record(i, 40, i % 9 == 0));
  prepare(records);
  const int killAt = GetParam();
  std::atomic<pid_t> child{0};
  std::atomic<int> advances{0};
  std::atomic<bool> killed{false};
  service_.setObserver([&](Route route, const OJson& body, int status) {
    bool now = false;
    if (killAt == 0) now = route == Route::stagingPage && body.is_object() && body.value("page_index", -1) == 1;
    if (killAt > 0 && route == Route::advance && status == 200) now = ++advances == killAt;
    if (!now || killed.exchange(true)) return;
    while (child.load() == 0) std::this_thread::yield();
    ::kill(child.load(), SIGKILL);
  });
  const pid_t pid = ::qv::test::spawnSelfCase(
      "ForwardEngineCrashChild.RunsUntilKilled",
      {std::string(kChildVariable) + "=" + root_.path().string() + "\n" + world_.profileId() + "\n" +
       api_.backend().baseUrl()});
  ASSERT_GT(pid, 0);
  child = pid;
  int waited = 0;
  ASSERT_EQ(::waitpid(pid, &waited, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(waited)) << waited;
  service_.setObserver(nullptr);
  const std::string leftAt = service_.state(state_.operationId);
  const std::vector<std::string> expected = {"candidate_staged", "mutation_started", "umk_promoted", "dek_promoted",
                                             "history_applied", "server_verified"};
  EXPECT_EQ(leftAt, expected[static_cast<std::size_t>(killAt)]);

  const PersonalRecoveryForwardStatus status = runTask(engine()->runOrResume());
  EXPECT_EQ(status.state(), "server_verified");
  EXPECT_EQ(service_.count(Route::hold), 1u);
  const auto bundle = runTask(world_.hold->readPendingBundleForRecovery(state_.operationId));
  EXPECT_EQ(bundle.recoveryHoldGeneration, service_.holdGeneration(state_.operationId));
  if (killAt == 0) {
    // Staged again from page 0: the interrupted run's first two, then three.
    EXPECT_EQ(pageSizes(), (std::vector<std::size_t>{50, 50, 50, 50, 20}));
  }
}

INSTANTIATE_TEST_SUITE_P(Points, ForwardEngineCrash, ::testing::Range(0, 6), [](const auto& info) {
  return info.param == 0 ? std::string("MidStaging") : "AfterAdvance" + std::to_string(info.param);
});

TEST(ForwardEnginePath, AnOperationIdEntersAPathOnlyAsAUuid) {
  EXPECT_EQ(personalRecoveryOperationPath("0a1b2c3d-0000-4000-8000-00000000abcd", "hold"),
            "/portal/personal-recovery/operations/0a1b2c3d-0000-4000-8000-00000000abcd/hold/");
  for (const char* hostile : {"../../account", "a/b", "0a1b2c3d-0000-4000-8000-00000000abcd/../x", "",
                              "0a1b2c3d-0000-4000-8000-00000000abcd?x=1"}) {
    SCOPED_TRACE(hostile);
    try {
      personalRecoveryOperationPath(hostile, "convergence");
      ADD_FAILURE() << "accepted";
    } catch (const PersonalRecoveryForwardException& error) {
      EXPECT_EQ(error.code(), "invalid_local_pending_state");
    }
  }
}

}  // namespace
}  // namespace qv::recovery
