// The source authority enrollment over the session's real keyring and the
// loopback fake backend: a full enrollment with its read-back, one run at a
// time, a process killed after journaling its commit, the server's refusals
// and the failure table's log lines.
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
#include "quillvane/services/authority/personal_source_authority_enrollment_coordinator.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/profile/recovery_hold/testing/recovery_hold_fixture.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "quillvane_crypto/errors.h"
#include "testing/fakes/spawn_self.h"

namespace qv::authority {
namespace {

namespace paths = access::paths;
using Phase = journals::PossessionProofPhase;
using Status = PersonalSourceAuthorityEnrollmentStatus;
using Coordinator = PersonalSourceAuthorityEnrollmentCoordinator;

constexpr char kPrincipal[] = "alice";
constexpr char kProfileVariable[] = "QV_ENROLLMENT_CHILD_PROFILE";
constexpr char kBackendVariable[] = "QV_ENROLLMENT_CHILD_BACKEND";
constexpr char kSetupRequestId[] = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

class SourceAuthorityEnrollment : public ::testing::Test {
 protected:
  SourceAuthorityEnrollment() {
    backend().enablePortalKeys(kPrincipal);
    backend().enableSourceAuthorityEnrollment(kPrincipal);
  }
  ~SourceAuthorityEnrollment() override {
    for (const std::string& profile : profiles_) {
      auto scoped = std::make_shared<ProfileScopedSecureStorage>(profile, keyring_);
      for (const auto& [key, value] : runTask(scoped->readAll())) runTask(scoped->remove(key));
    }
  }

  qv::test::FakeBackend& backend() { return world_.backend(); }

  std::shared_ptr<ProfileScopedSecureStorage> storageOf(const std::string& profile) {
    return std::make_shared<ProfileScopedSecureStorage>(profile, keyring_);
  }
  std::shared_ptr<Coordinator::JournalStore> journalsOf(const std::string& profile) {
    return std::make_shared<Coordinator::JournalStore>(profile, storageOf(profile));
  }
  std::shared_ptr<keys::EpochKeyManager> managerOf(const std::string& profile) {
    return std::make_shared<keys::EpochKeyManager>(storageOf(profile), logger_);
  }
  // A coordinator as a new process builds one, over the profile's keyring.
  std::shared_ptr<Coordinator> coordinatorFor(const std::string& profile, const std::string& baseUrl = "") {
    auto api = baseUrl.empty() ? world_.api() : world_.apiAt(baseUrl);
    return std::make_shared<Coordinator>(
        api, std::make_shared<KeyWrapRemoteService>(api, logger_), managerOf(profile),
        std::make_shared<recovery_hold::LocalRecoveryPendingStateStore>(profile, storageOf(profile)),
        journalsOf(profile), logger_);
  }

  // A profile whose key manager holds a UMK; with `keypair`, the account has
  // that UMK's key-pair record as the server keeps it.
  std::string unlockedProfile(bool keypair = true) {
    const std::string profile = newProfile();
    runTask(storageOf(profile)->write("access_token", keys::test::accessTokenWithClaims({{"sub", kPrincipal}})));
    auto manager = managerOf(profile);
    const keys::ResolvedKey umk = runTask(manager->ensureUmk());
    if (keypair) {
      std::optional<Json> record = runTask(manager->generateAndWrapUmkKeypair(umk.key, umk.keyId));
      (*record)["id"] = generateUuidV4();
      (*record)["generation"] = 1;
      (*record)["metadata"] = {{"alg", "X25519"}};
      backend().seedUmkKeypair(*record);
    }
    return profile;
  }
  std::string newProfile() {
    profiles_.push_back("p_" + generateUuidV4());
    return profiles_.back();
  }

  std::vector<std::string> bodiesOf(const std::string& method, const std::string& path) {
    std::vector<std::string> bodies;
    for (const auto& request : backend().requestsTo(method, path)) bodies.push_back(request.body);
    return bodies;
  }
  std::size_t statusReads() {
    std::size_t plain = 0;
    for (const auto& request : backend().requestsTo("GET", paths::kSourceAuthorityEnrollment)) {
      if (request.query.empty()) ++plain;
    }
    return plain;
  }
  std::size_t readBacks() { return backend().countOf("GET", paths::kSourceAuthorityEnrollment) - statusReads(); }
  // Where in the request log the first request to `path` stands.
  std::ptrdiff_t positionOf(const std::string& method, const std::string& path, bool withQuery = false) {
    const auto requests = backend().requests();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].method == method && requests[i].path == path && requests[i].query.empty() != withQuery) {
        return static_cast<std::ptrdiff_t>(i);
      }
    }
    return -1;
  }

  access::test::PortalApiWorld world_{kPrincipal};
  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", ::qv::test::secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
  std::shared_ptr<keys::test::LinesSink> sink_ = std::make_shared<keys::test::LinesSink>();
  std::shared_ptr<AppLogger> logger_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
  std::vector<std::string> profiles_;
};

void expectResult(const PersonalSourceAuthorityEnrollmentResult& result, Status status, bool attempted) {
  EXPECT_EQ(wireStatus(result.status), wireStatus(status));
  EXPECT_EQ(result.attempted, attempted);
}

TEST_F(SourceAuthorityEnrollment, AnAutomaticRunEnrollsAndEndsWithAnExactReadBack) {
  const std::string profile = unlockedProfile();
  const PersonalSourceAuthorityEnrollmentResult result = runTask(coordinatorFor(profile)->runAutomatic());
  expectResult(result, Status::enrolled, true);
  EXPECT_FALSE(result.message.has_value());
  ASSERT_TRUE(backend().enrolledStatus().has_value());
  EXPECT_EQ(backend().countOf("POST", paths::kSourceAuthorityEnrollmentChallenges), 1u);
  EXPECT_EQ(backend().countOf("POST", paths::kSourceAuthorityEnrollmentCommits), 1u);
  EXPECT_EQ(readBacks(), 1u);
  EXPECT_FALSE(runTask(journalsOf(profile)->read()).has_value());
  // The proof secret went to the server and nowhere else.
  const Json commit = Json::parse(bodiesOf("POST", paths::kSourceAuthorityEnrollmentCommits).at(0));
  const std::string secret = commit["proof_secret"].get<std::string>();
  EXPECT_EQ(secret.size(), 43u);
  for (const std::string& line : sink_->lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;

  // Enrolled now: the next run only reads and verifies the status.
  expectResult(runTask(coordinatorFor(profile)->runAutomatic()), Status::enrolled, false);
  EXPECT_EQ(backend().countOf("POST", paths::kSourceAuthorityEnrollmentChallenges), 1u);
  EXPECT_EQ(runTask(coordinatorFor(profile)->inspectStatus()), std::optional<Status>(Status::enrolled));
}

TEST_F(SourceAuthorityEnrollment, TwoAutomaticCallsShareOneRunAndAStagedCallStartsAfterIt) {
  const std::string profile = unlockedProfile();
  auto coordinator = coordinatorFor(profile);
  std::vector<Task<PersonalSourceAuthorityEnrollmentResult>> calls;
  calls.push_back(coordinator->runAutomatic());
  calls.push_back(coordinator->runAutomatic());
  calls.push_back(coordinator->runStagedBootstrap(kSetupRequestId));
  const std::vector<PersonalSourceAuthorityEnrollmentResult> results = runTask(whenAll(std::move(calls)));
  expectResult(results[0], Status::enrolled, true);
  expectResult(results[1], Status::enrolled, true);
  EXPECT_EQ(backend().countOf("POST", paths::kSourceAuthorityEnrollmentChallenges), 1u);
  EXPECT_EQ(backend().countOf("POST", paths::kSourceAuthorityEnrollmentCommits), 1u);
  EXPECT_EQ(statusReads(), 1u);
  // The staged run asked only once the automatic one had read its commit back.
  const auto staged = positionOf("POST", paths::kAccessSetupStagingEnrollmentChallenges);
  ASSERT_GE(staged, 0);
  EXPECT_GT(staged, positionOf("GET", paths::kSourceAuthorityEnrollment, true));
  expectResult(results[2], Status::enrolled, true);
  const Json stagedBody = Json::parse(bodiesOf("POST", paths::kAccessSetupStagingEnrollmentChallenges).at(0));
  EXPECT_EQ(stagedBody,
            (Json{{"contract", "personal_access_setup_enrollment_prepare.v1"}, {"setup_request_id", kSetupRequestId}}));
}

// The child: journals its commit and hangs on the commit request.
class SourceAuthorityEnrollmentChild : public SourceAuthorityEnrollment {};
TEST_F(SourceAuthorityEnrollmentChild, CommitsAndHangs) {
  const char* profile = std::getenv(kProfileVariable);
  const char* backend = std::getenv(kBackendVariable);
  if (!profile || !backend) GTEST_SKIP() << "only as the child of a crash test";
  runTask(coordinatorFor(profile, backend)->runAutomatic());
}

TEST_F(SourceAuthorityEnrollment, AKilledProcessLeavesItsCommitWhichIsResentByteForByteAfterExpiry) {
  const std::string profile = unlockedProfile();
  backend().hangOnce("POST", paths::kSourceAuthorityEnrollmentCommits);
  const pid_t child = qv::test::spawnSelfCase(
      "SourceAuthorityEnrollmentChild.CommitsAndHangs",
      {std::string(kProfileVariable) + "=" + profile, std::string(kBackendVariable) + "=" + backend().baseUrl()});
  ASSERT_GT(child, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (backend().countOf("POST", paths::kSourceAuthorityEnrollmentCommits) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(backend().countOf("POST", paths::kSourceAuthorityEnrollmentCommits), 1u) << "the child never committed";
  const auto left = runTask(journalsOf(profile)->read());
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->phase(), Phase::commitRequested);

  // Past the challenge's end on the server's clock.
  backend().setEnrollmentNow(SystemClock::instance().now().micros() + 301'000'000);
  const PersonalSourceAuthorityEnrollmentResult result = runTask(coordinatorFor(profile)->runAutomatic());
  const std::vector<std::string> commits = bodiesOf("POST", paths::kSourceAuthorityEnrollmentCommits);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[1], commits[0]);
  EXPECT_EQ(backend().countOf("POST", paths::kSourceAuthorityEnrollmentChallenges), 1u);
  expectResult(result, Status::enrollmentPending, true);
  EXPECT_FALSE(runTask(journalsOf(profile)->read()).has_value());
}

TEST_F(SourceAuthorityEnrollment, UnlockRequiredFromTheServerKeepsThePrepareWhichTheNextRunResends) {
  const std::string profile = unlockedProfile();
  backend().setEnrollmentStatus("unlock_required");
  expectResult(runTask(coordinatorFor(profile)->runAutomatic()), Status::unlockRequired, true);
  const auto kept = runTask(journalsOf(profile)->read());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->phase(), Phase::prepareRequested);
  ASSERT_EQ(statusReads(), 1u);

  backend().setEnrollmentStatus("enrollment_pending");
  expectResult(runTask(coordinatorFor(profile)->runAutomatic()), Status::enrolled, true);
  EXPECT_EQ(statusReads(), 1u) << "the journal is resumed without a status read";
  const std::vector<std::string> prepares = bodiesOf("POST", paths::kSourceAuthorityEnrollmentChallenges);
  ASSERT_EQ(prepares.size(), 2u);
  EXPECT_EQ(prepares[1], prepares[0]);
  EXPECT_EQ(Json::parse(prepares[0])["request_id"], kept->prepareRequest()["request_id"]);
}

TEST_F(SourceAuthorityEnrollment, ALockedUmkEndsBeforeAnyPrepare) {
  const std::string profile = newProfile();
  runTask(storageOf(profile)->write("access_token", keys::test::accessTokenWithClaims({{"sub", kPrincipal}})));
  backend().setEnrollmentStatus("unlock_required");
  expectResult(runTask(coordinatorFor(profile)->runAutomatic()), Status::unlockRequired, false);
  EXPECT_EQ(backend().countOf("POST", paths::kSourceAuthorityEnrollmentChallenges), 0u);
  EXPECT_FALSE(runTask(journalsOf(profile)->read()).has_value());
  backend().setEnrollmentStatus("enrollment_pending");
  EXPECT_EQ(runTask(coordinatorFor(profile)->inspectStatus()), std::optional<Status>(Status::unlockRequired));
}

TEST_F(SourceAuthorityEnrollment, WithoutAKeypairOnlyAVirginRunCreatesOne) {
  const std::string profile = unlockedProfile(false);
  expectResult(runTask(coordinatorFor(profile)->runAutomatic()), Status::enrollmentPending, false);
  EXPECT_TRUE(backend().storedUmkKeypairs().empty());
  EXPECT_EQ(backend().countOf("POST", "/portal/umk-keypairs/"), 0u);
  EXPECT_EQ(backend().countOf("POST", paths::kSourceAuthorityEnrollmentChallenges), 0u);

  expectResult(runTask(coordinatorFor(profile)->runVirginBootstrap()), Status::enrolled, true);
  ASSERT_EQ(backend().storedUmkKeypairs().size(), 1u);
  const Json record = backend().storedUmkKeypairs()[0];
  const auto enrolled = backend().enrolledStatus();
  ASSERT_TRUE(enrolled.has_value());
  EXPECT_EQ((*enrolled)["anchor"]["source_public_key_record_id"], record["id"]);
}

TEST_F(SourceAuthorityEnrollment, AChangedReadBackIsAnAnchorConflictThatKeepsTheJournal) {
  const std::string profile = unlockedProfile();
  backend().changeNextEnrollmentReadback();
  expectResult(runTask(coordinatorFor(profile)->runAutomatic()), Status::anchorConflict, true);
  const auto kept = runTask(journalsOf(profile)->read());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->phase(), Phase::readbackRequired);
  EXPECT_TRUE(sink_->contains("[Personal authority enrollment] Protocol response was malformed"));
  // The next run reads back again, and the server's answer now matches.
  expectResult(runTask(coordinatorFor(profile)->runAutomatic()), Status::enrolled, true);
  EXPECT_EQ(backend().countOf("POST", paths::kSourceAuthorityEnrollmentCommits), 1u);
  EXPECT_FALSE(runTask(journalsOf(profile)->read()).has_value());
}

TEST_F(SourceAuthorityEnrollment, AStatusReadRefusedWithHttp500IsPendingWithItsMessage) {
  const std::string profile = unlockedProfile();
  backend().script("GET", paths::kSourceAuthorityEnrollment, qv::test::FakeBackend::html(500));
  const PersonalSourceAuthorityEnrollmentResult result = runTask(coordinatorFor(profile)->runAutomatic());
  expectResult(result, Status::enrollmentPending, true);
  EXPECT_EQ(result.message, std::optional<std::string>("GET /portal/personal-source-authority-enrollment/: HTTP 500"));
  EXPECT_TRUE(
      sink_->contains("[Personal authority enrollment] GET /portal/personal-source-authority-enrollment/: HTTP 500"));
}

TEST_F(SourceAuthorityEnrollment, AStagedRunResendsAnOlderCommitBeforeItsOwn) {
  const std::string profile = unlockedProfile();
  // The commit is answered with a status: the journal stays commitRequested.
  backend().script("POST", paths::kSourceAuthorityEnrollmentCommits,
                   qv::test::FakeHttpResponse::json(200, {{"contract", "personal_source_authority_enrollment.v1"},
                                                          {"status", "enrollment_pending"},
                                                          {"retry", true}}));
  expectResult(runTask(coordinatorFor(profile)->runAutomatic()), Status::enrollmentPending, true);
  const auto older = runTask(journalsOf(profile)->read());
  ASSERT_TRUE(older.has_value());
  ASSERT_EQ(older->phase(), Phase::commitRequested);

  expectResult(runTask(coordinatorFor(profile)->runStagedBootstrap(kSetupRequestId)), Status::enrolled, true);
  const std::vector<std::string> commits = bodiesOf("POST", paths::kSourceAuthorityEnrollmentCommits);
  ASSERT_EQ(commits.size(), 3u);
  EXPECT_EQ(commits[1], commits[0]) << "the older commit is resumed, not dropped";
  EXPECT_NE(Json::parse(commits[2])["request_id"], Json::parse(commits[0])["request_id"]);
  EXPECT_FALSE(runTask(journalsOf(profile)->read()).has_value());
}

TEST_F(SourceAuthorityEnrollment, AStagedRunClearsAJournalStillInItsPrepare) {
  const std::string profile = unlockedProfile();
  runTask(journalsOf(profile)->write(Coordinator::Journal::prepare(profile, generateUuidV4())));
  expectResult(runTask(coordinatorFor(profile)->runStagedBootstrap(kSetupRequestId)), Status::enrolled, true);
  EXPECT_EQ(backend().countOf("POST", paths::kSourceAuthorityEnrollmentChallenges), 0u);
  ASSERT_EQ(backend().enrollmentChallenges().size(), 1u);
  const Json commit = Json::parse(bodiesOf("POST", paths::kSourceAuthorityEnrollmentCommits).at(0));
  EXPECT_EQ(commit["request_id"], backend().enrollmentChallenges()[0]["request_id"]);
  EXPECT_FALSE(runTask(journalsOf(profile)->read()).has_value());
}

TEST_F(SourceAuthorityEnrollment, AStagedRunRefusesABadSetupRequestId) {
  const std::string profile = unlockedProfile();
  try {
    runTask(coordinatorFor(profile)->runStagedBootstrap("not-a-uuid"));
    ADD_FAILURE() << "no failure";
  } catch (const crypto::StateError& error) {
    EXPECT_STREQ(error.what(), "Staged Personal authority enrollment is unavailable.");
  }
  EXPECT_EQ(backend().countOf("POST", paths::kAccessSetupStagingEnrollmentChallenges), 0u);
}

TEST_F(SourceAuthorityEnrollment, TheServersAnswersToACommitEndTheRunAsTheirTableSays) {
  struct Case {
    const char* name;
    qv::test::FakeHttpResponse answer;
    Status status;
    bool journalCleared;
    std::optional<std::string> message;
  };
  auto conflict = [](const char* status) {
    return qv::test::FakeHttpResponse::json(
        409, {{"contract", "personal_source_authority_enrollment.v1"}, {"status", status}, {"retry", false}});
  };
  const Case cases[] = {
      {"request conflict", conflict("enrollment_request_conflict"), Status::anchorConflict, true, std::nullopt},
      {"expired", conflict("enrollment_challenge_expired"), Status::enrollmentPending, true, std::nullopt},
      {"a 409 of no status", conflict("busy"), Status::anchorConflict, false, std::nullopt},
      {"403", qv::test::FakeBackend::apiError(403, "", "Possession proof rejected."), Status::enrollmentPending, false,
       "POST /portal/personal-source-authority-enrollment/commits/: HTTP 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string profile = unlockedProfile();
    backend().script("POST", paths::kSourceAuthorityEnrollmentCommits, c.answer);
    const PersonalSourceAuthorityEnrollmentResult result = runTask(coordinatorFor(profile)->runAutomatic());
    expectResult(result, c.status, true);
    EXPECT_EQ(result.message, c.message);
    const auto left = runTask(journalsOf(profile)->read());
    EXPECT_EQ(left.has_value(), !c.journalCleared);
    if (left) {
      EXPECT_EQ(left->phase(), Phase::commitRequested);
    }
  }
  EXPECT_TRUE(sink_->contains("[Personal authority enrollment] Protocol response was malformed"));
  EXPECT_TRUE(sink_->contains(
      "[Personal authority enrollment] POST /portal/personal-source-authority-enrollment/commits/: HTTP 403"));
}

TEST_F(SourceAuthorityEnrollment, APendingLocalRecoveryStopsEveryRunButThePromotion) {
  const std::string profile = unlockedProfile();
  recovery_hold::LocalRecoveryPendingStateStore hold(profile, storageOf(profile));
  runTask(hold.writeStaging(recovery_hold::test::stagingBundle(profile), recovery_hold::test::stagingState(profile)));
  auto coordinator = coordinatorFor(profile);
  expectResult(runTask(coordinator->runAutomatic()), Status::recoveryInProgress, false);
  expectResult(runTask(coordinator->runVirginBootstrap()), Status::recoveryInProgress, false);
  EXPECT_THROW(runTask(coordinator->runStagedBootstrap(kSetupRequestId)), LocalRecoveryPendingException);
  EXPECT_EQ(backend().countOf("GET", paths::kSourceAuthorityEnrollment), 0u);
  EXPECT_EQ(backend().countOf("POST", paths::kAccessSetupStagingEnrollmentChallenges), 0u);

  expectResult(runTask(coordinator->runRecoveryPromotion()), Status::enrolled, true);
  EXPECT_EQ(statusReads(), 0u) << "a promotion starts from its journal, not a status read";
  EXPECT_TRUE(backend().enrolledStatus().has_value());
  EXPECT_FALSE(runTask(journalsOf(profile)->read()).has_value());
}

}  // namespace
}  // namespace qv::authority
