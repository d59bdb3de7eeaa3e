// The UMK authority lineage over the session's real keyring and the loopback
// fake backend, after a real source authority enrollment: a healthy
// checkpoint with its read-back, the statuses that write nothing, a process
// killed between steps, challenges that expire on the server's clock, and a
// read-back that never matches.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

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
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/authority/personal_umk_authority_lineage_coordinator.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/profile/recovery_hold/testing/recovery_hold_fixture.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "testing/fakes/spawn_self.h"

namespace qv::authority {
namespace {

namespace paths = access::paths;
using Phase = journals::PossessionProofPhase;
using Status = PersonalUmkAuthorityLineageStatus;
using Lineage = PersonalUmkAuthorityLineageCoordinator;
using Enrollment = PersonalSourceAuthorityEnrollmentCoordinator;

constexpr char kPrincipal[] = "lineage-user";
constexpr char kProfileVariable[] = "QV_LINEAGE_CHILD_PROFILE";
constexpr char kBackendVariable[] = "QV_LINEAGE_CHILD_BACKEND";
constexpr std::int64_t kPastTheWindow = 301'000'000;

// A lineage coordinator with the enrollment coordinator its functions are
// bound to; both as a new process builds them.
struct Coordinators {
  std::shared_ptr<Enrollment> enrollment;
  std::shared_ptr<Lineage> lineage;
};

class UmkLineage : public ::testing::Test {
 protected:
  UmkLineage() {
    backend().enablePortalKeys(kPrincipal);
    backend().enableSourceAuthorityEnrollment(kPrincipal);
    backend().enableUmkAuthorityLineage();
  }
  ~UmkLineage() override {
    for (const std::string& profile : profiles_) {
      auto scoped = storageOf(profile);
      for (const auto& [key, value] : runTask(scoped->readAll())) runTask(scoped->remove(key));
    }
  }

  qv::test::FakeBackend& backend() { return world_.backend(); }
  std::shared_ptr<ProfileScopedSecureStorage> storageOf(const std::string& profile) {
    return std::make_shared<ProfileScopedSecureStorage>(profile, keyring_);
  }
  std::shared_ptr<Lineage::JournalStore> journalsOf(const std::string& profile) {
    return std::make_shared<Lineage::JournalStore>(profile, storageOf(profile));
  }

  Coordinators coordinatorsFor(const std::string& profile, std::shared_ptr<QuillvaneApiService> api = nullptr) {
    if (!api) api = world_.api();
    auto hold = std::make_shared<recovery_hold::LocalRecoveryPendingStateStore>(profile, storageOf(profile));
    auto enrollment = std::make_shared<Enrollment>(
        api, std::make_shared<KeyWrapRemoteService>(api, logger_),
        std::make_shared<keys::EpochKeyManager>(storageOf(profile), logger_), hold,
        std::make_shared<Enrollment::JournalStore>(profile, storageOf(profile)), logger_);
    auto lineage = std::make_shared<Lineage>(api, hold, journalsOf(profile), enrollment->lineageFunctions(), logger_);
    return {enrollment, lineage};
  }

  // A profile whose UMK and key pair are here and on the server, with its
  // source authority enrolled.
  std::string enrolledProfile() {
    profiles_.push_back("p_" + generateUuidV4());
    const std::string profile = profiles_.back();
    runTask(storageOf(profile)->write("access_token", keys::test::accessTokenWithClaims({{"sub", kPrincipal}})));
    auto manager = std::make_shared<keys::EpochKeyManager>(storageOf(profile), logger_);
    const keys::ResolvedKey umk = runTask(manager->ensureUmk());
    std::optional<Json> record = runTask(manager->generateAndWrapUmkKeypair(umk.key, umk.keyId));
    (*record)["id"] = generateUuidV4();
    (*record)["generation"] = 1;
    (*record)["metadata"] = {{"alg", "X25519"}};
    backend().seedUmkKeypair(*record);
    const auto enrolled = runTask(coordinatorsFor(profile).enrollment->runAutomatic());
    EXPECT_EQ(enrolled.status, PersonalSourceAuthorityEnrollmentStatus::enrolled);
    return profile;
  }

  Lineage::Result run(const std::string& profile) {
    Coordinators coordinators = coordinatorsFor(profile);
    return runTask(coordinators.lineage->runAutomatic());
  }

  std::vector<std::string> bodiesOf(const std::string& method, const std::string& path) {
    std::vector<std::string> bodies;
    for (const auto& request : backend().requestsTo(method, path)) bodies.push_back(request.body);
    return bodies;
  }
  std::size_t lineageReads(bool byRequest) {
    std::size_t count = 0;
    for (const auto& request : backend().requestsTo("GET", paths::kUmkAuthorityLineage)) {
      if (request.query.empty() != byRequest) ++count;
    }
    return count;
  }
  std::size_t lineageRequests() {
    return backend().countOf("GET", paths::kUmkAuthorityLineage) +
           backend().countOf("POST", paths::kUmkAuthorityLineageChallenges) +
           backend().countOf("POST", paths::kUmkAuthorityLineageCommits);
  }
  std::optional<Lineage::Journal> journalOf(const std::string& profile) { return runTask(journalsOf(profile)->read()); }

  // Runs the child case until the backend has seen `path` once, then kills it.
  void killChildAt(const std::string& profile, const std::string& path) {
    backend().hangOnce("POST", path);
    const pid_t child = qv::test::spawnSelfCase(
        "UmkLineageChild.RunsUntilKilled",
        {std::string(kProfileVariable) + "=" + profile, std::string(kBackendVariable) + "=" + backend().baseUrl()});
    ASSERT_GT(child, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (backend().countOf("POST", path) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(backend().countOf("POST", path), 1u) << "the child never got there";
  }

  access::test::PortalApiWorld world_{kPrincipal};
  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", ::qv::test::secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
  std::shared_ptr<keys::test::LinesSink> sink_ = std::make_shared<keys::test::LinesSink>();
  std::shared_ptr<AppLogger> logger_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
  std::vector<std::string> profiles_;
};

void expectResult(const Lineage::Result& result, Status status, bool attempted) {
  EXPECT_EQ(lineageStatusName(result.status), lineageStatusName(status));
  EXPECT_EQ(result.attempted, attempted);
}

// The child of the crash cases: a run that hangs at a scripted request.
class UmkLineageChild : public UmkLineage {};
TEST_F(UmkLineageChild, RunsUntilKilled) {
  const char* profile = std::getenv(kProfileVariable);
  const char* base = std::getenv(kBackendVariable);
  if (!profile || !base) GTEST_SKIP() << "only as the child of a crash test";
  runTask(coordinatorsFor(profile, world_.apiAt(base)).lineage->runAutomatic());
}

TEST_F(UmkLineage, NotSignedInIsUnavailableAndAsksNothing) {
  const std::string profile = enrolledProfile();
  const std::size_t before = lineageRequests();
  QuillvaneApiServiceSettings settings;
  settings.accountBaseUrl = backend().baseUrl();
  settings.portalBaseUrl = backend().baseUrl();
  settings.syncBaseUrl = backend().syncBaseUrl();
  auto signedOut = std::make_shared<QuillvaneApiService>(
      std::move(settings), std::make_shared<qv::test::InMemorySecureStorage>(), logger_,
      sendThrough(std::make_shared<HttpClient>()));
  Coordinators coordinators = coordinatorsFor(profile, signedOut);
  expectResult(runTask(coordinators.lineage->runAutomatic()), Status::unavailable, false);
  EXPECT_EQ(runTask(coordinators.lineage->inspectStatus()), std::nullopt);
  EXPECT_EQ(lineageRequests(), before);
}

TEST_F(UmkLineage, AStatusThatAsksNothingOfTheDeviceWritesNothing) {
  const std::string profile = enrolledProfile();
  for (const char* status : {"checkpoint_pending", "missing_pointer", "lineage_request_conflict"}) {
    SCOPED_TRACE(status);
    backend().setLineageStatus(status);
    const Lineage::Result result = run(profile);
    EXPECT_FALSE(result.attempted);
    EXPECT_FALSE(journalOf(profile).has_value());
  }
  EXPECT_EQ(lineageStatusName(run(profile).status), "lineageConflict");
  backend().setLineageStatus("checkpoint_pending");
  expectResult(run(profile), Status::checkpointPending, false);
  EXPECT_EQ(backend().countOf("POST", paths::kUmkAuthorityLineageChallenges), 0u);
}

TEST_F(UmkLineage, ACheckpointRequiredIsCommittedReadBackAndItsJournalLeaves) {
  const std::string profile = enrolledProfile();
  expectResult(run(profile), Status::enrolled, true);
  ASSERT_TRUE(backend().lineageHead().has_value());
  EXPECT_EQ(backend().countOf("POST", paths::kUmkAuthorityLineageChallenges), 1u);
  EXPECT_EQ(backend().countOf("POST", paths::kUmkAuthorityLineageCommits), 1u);
  EXPECT_EQ(lineageReads(true), 1u);
  EXPECT_FALSE(journalOf(profile).has_value());
  const Json commit = Json::parse(bodiesOf("POST", paths::kUmkAuthorityLineageCommits).at(0));
  const std::string secret = commit["proof_secret"].get<std::string>();
  for (const std::string& line : sink_->lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;

  // Enrolled now: a run only reads and verifies the head.
  expectResult(run(profile), Status::enrolled, false);
  EXPECT_EQ(backend().countOf("POST", paths::kUmkAuthorityLineageChallenges), 1u);
  EXPECT_EQ(runTask(coordinatorsFor(profile).lineage->inspectStatus()), std::optional<Status>(Status::enrolled));
}

TEST_F(UmkLineage, TwoCallsWhileOneRunsShareItsRequestsAndResult) {
  const std::string profile = enrolledProfile();
  Coordinators coordinators = coordinatorsFor(profile);
  std::vector<Task<Lineage::Result>> calls;
  calls.push_back(coordinators.lineage->runAutomatic());
  calls.push_back(coordinators.lineage->runAutomatic());
  const std::vector<Lineage::Result> results = runTask(whenAll(std::move(calls)));
  expectResult(results[0], Status::enrolled, true);
  expectResult(results[1], Status::enrolled, true);
  EXPECT_EQ(lineageReads(false), 1u);
  EXPECT_EQ(backend().countOf("POST", paths::kUmkAuthorityLineageChallenges), 1u);
}

TEST_F(UmkLineage, AChildKilledAfterItsPrepareIsResumedWithTheSameRequestId) {
  const std::string profile = enrolledProfile();
  ASSERT_NO_FATAL_FAILURE(killChildAt(profile, paths::kUmkAuthorityLineageChallenges));
  const auto left = journalOf(profile);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->phase(), Phase::prepareRequested);

  expectResult(run(profile), Status::enrolled, true);
  const std::vector<std::string> prepares = bodiesOf("POST", paths::kUmkAuthorityLineageChallenges);
  ASSERT_EQ(prepares.size(), 2u);
  EXPECT_EQ(prepares[1], prepares[0]);
  EXPECT_EQ(Json::parse(prepares[0])["request_id"], left->prepareRequest()["request_id"]);
  EXPECT_EQ(lineageReads(false), 1u) << "the journal is resumed without a status read";
  EXPECT_FALSE(journalOf(profile).has_value());
}

TEST_F(UmkLineage, ACommitThatExpiredOnTheServerClearsTheJournalAndTheNextRunStartsOver) {
  const std::string profile = enrolledProfile();
  ASSERT_NO_FATAL_FAILURE(killChildAt(profile, paths::kUmkAuthorityLineageCommits));
  ASSERT_TRUE(journalOf(profile).has_value());
  EXPECT_EQ(journalOf(profile)->phase(), Phase::commitRequested);

  backend().setLineageNow(SystemClock::instance().now().micros() + kPastTheWindow);
  expectResult(run(profile), Status::checkpointExpired, true);
  const std::vector<std::string> commits = bodiesOf("POST", paths::kUmkAuthorityLineageCommits);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[1], commits[0]) << "the journaled commit is resent byte for byte";
  EXPECT_FALSE(journalOf(profile).has_value());

  backend().setLineageNow(std::nullopt);
  expectResult(run(profile), Status::enrolled, true);
  const std::vector<std::string> prepares = bodiesOf("POST", paths::kUmkAuthorityLineageChallenges);
  ASSERT_EQ(prepares.size(), 2u);
  EXPECT_NE(Json::parse(prepares[1])["request_id"], Json::parse(prepares[0])["request_id"]);
}

TEST_F(UmkLineage, AnotherDevicesCheckpointAnsweringThePrepareClearsTheJournal) {
  const std::string profile = enrolledProfile();
  runTask(journalsOf(profile)->write(Lineage::Journal::prepare(profile, generateUuidV4())));
  backend().commitLineageCheckpointElsewhere();
  expectResult(run(profile), Status::enrolled, true);
  EXPECT_FALSE(journalOf(profile).has_value());
  EXPECT_EQ(backend().countOf("POST", paths::kUmkAuthorityLineageCommits), 0u);
  EXPECT_EQ(backend().lineageCommits(), 1u);
}

TEST_F(UmkLineage, AChallengeExpiredBeforeTheProofKeepsThePrepareForTheNextRun) {
  const std::string profile = enrolledProfile();
  backend().setLineageNow(SystemClock::instance().now().micros() - kPastTheWindow);
  expectResult(run(profile), Status::unavailable, true);
  EXPECT_TRUE(sink_->contains("[Personal UMK lineage] Checkpoint remains pending"));
  const auto kept = journalOf(profile);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->phase(), Phase::prepareRequested);
  EXPECT_EQ(backend().countOf("POST", paths::kUmkAuthorityLineageCommits), 0u);

  backend().setLineageNow(std::nullopt);
  expectResult(run(profile), Status::enrolled, true);
  const std::vector<std::string> prepares = bodiesOf("POST", paths::kUmkAuthorityLineageChallenges);
  ASSERT_EQ(prepares.size(), 2u);
  EXPECT_EQ(prepares[1], prepares[0]);
}

TEST_F(UmkLineage, AReadBackThatNeverMatchesKeepsEveryLaterRunInConflict) {
  const std::string profile = enrolledProfile();
  backend().alterLineageReadbacks();
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    expectResult(run(profile), Status::lineageConflict, true);
    const auto kept = journalOf(profile);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->phase(), Phase::readbackRequired);
  }
  EXPECT_EQ(backend().countOf("POST", paths::kUmkAuthorityLineageCommits), 1u);
  EXPECT_EQ(lineageReads(true), 3u);
  EXPECT_TRUE(sink_->contains("[Personal UMK lineage] Protocol evidence was malformed"));
}

TEST_F(UmkLineage, TheServersRefusalsOfACommitEndTheRunAsTheTableSays) {
  struct Case {
    const char* name;
    qv::test::FakeHttpResponse answer;
    Status status;
  };
  const Case cases[] = {
      {"409 with a status", qv::test::FakeHttpResponse::json(409, {{"contract", kLineageStatusContract},
                                                                   {"status", "lineage_request_conflict"},
                                                                   {"retry", false}}),
       Status::lineageConflict},
      {"500", qv::test::FakeBackend::html(500, "<html>backend trace</html>"), Status::unavailable},
      {"a body that is no JSON", qv::test::FakeHttpResponse::text(200, "<html>backend trace</html>"),
       Status::lineageConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string profile = enrolledProfile();
    backend().script("POST", paths::kUmkAuthorityLineageCommits, c.answer);
    expectResult(run(profile), c.status, true);
    const auto kept = journalOf(profile);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->phase(), Phase::commitRequested);
    backend().setLineageStatus("checkpoint_required");
  }
  for (const std::string& line : sink_->lines) EXPECT_EQ(line.find("backend trace"), std::string::npos) << line;
}

TEST_F(UmkLineage, APendingLocalRecoveryStopsTheRunBeforeAnyRequest) {
  const std::string profile = enrolledProfile();
  recovery_hold::LocalRecoveryPendingStateStore hold(profile, storageOf(profile));
  runTask(hold.writeStaging(recovery_hold::test::stagingBundle(profile), recovery_hold::test::stagingState(profile)));
  const std::size_t before = lineageRequests();
  expectResult(run(profile), Status::recoveryInProgress, false);
  EXPECT_EQ(lineageRequests(), before);
}

}  // namespace
}  // namespace qv::authority
