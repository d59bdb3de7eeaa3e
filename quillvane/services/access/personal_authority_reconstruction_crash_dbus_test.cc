// The reconstruction exchange over the session's real keyring and a
// loopback backend: a process killed while its request is in flight leaves a
// journal the next process settles by read-back, a refused read-back resends
// the same bytes, and a blocked journal stays blocked until the person's
// explicit retry drops it.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/services/access/personal_authority_reconstruction_coordinator.h"
#include "quillvane/services/access/testing/personal_access_documents.h"
#include "quillvane/services/access/testing/portal_api_world.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "testing/fakes/spawn_self.h"

namespace qv {
namespace {

using Outcome = PersonalAuthorityReconstructionOutcome;
using Phase = journals::PersonalAuthorityReconstructionPhase;
using Step = test::FakeBackend::AuthorityStep;
namespace docs = access::test;

constexpr char kProfileVariable[] = "QV_RECONSTRUCTION_CHILD_PROFILE";
constexpr char kBackendVariable[] = "QV_RECONSTRUCTION_CHILD_BACKEND";

class ReconstructionCrash : public ::testing::Test {
 protected:
  ReconstructionCrash() {
    world_.backend().enablePortalKeys("alice");
    world_.backend().seedUmkWrap({{"wrap_id", "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f"},
                                  {"wrap_type", "recovery"},
                                  {"key_id", docs::kUmkKeyId},
                                  {"scope", "umk"},
                                  {"user_id", "alice"},
                                  {"ciphertext", "c2VhbGVk"},
                                  {"metadata", {{"alg", "aes-gcm"}, {"v", 1}}}});
    world_.backend().enablePersonalAuthority(docs::kDekId, 7);
  }

  std::shared_ptr<journals::PersonalAuthorityReconstructionJournalStore> journalOf(const std::string& profile) {
    return std::make_shared<journals::PersonalAuthorityReconstructionJournalStore>(
        profile, std::make_shared<ProfileScopedSecureStorage>(profile, keyring_));
  }
  // A new coordinator, as a new process makes one.
  PersonalAuthorityReconstructionCoordinator coordinatorFor(const std::string& profile,
                                                            const std::string& baseUrl = "") {
    return PersonalAuthorityReconstructionCoordinator(baseUrl.empty() ? world_.api() : world_.apiAt(baseUrl),
                                                      journalOf(profile));
  }
  std::vector<std::string> reconstructionBodies() {
    std::vector<std::string> bodies;
    for (const auto& request : world_.backend().requestsTo("POST", access::paths::kReconstructions)) {
      bodies.push_back(request.body);
    }
    return bodies;
  }

  access::test::PortalApiWorld world_;
  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", ::qv::test::secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};
  std::shared_ptr<SecureStorage> keyring_ = std::make_shared<PluginSecureStorage>(harness_.messenger());
  const std::string profile_ = "p_" + generateUuidV4();
};

// The child: starts a reconstruction whose answer never arrives.
class ReconstructionCrashChild : public ReconstructionCrash {};
TEST_F(ReconstructionCrashChild, SendsAndHangs) {
  const char* profile = std::getenv(kProfileVariable);
  const char* backend = std::getenv(kBackendVariable);
  if (!profile || !backend) GTEST_SKIP() << "only as the child of a crash test";
  auto coordinator = coordinatorFor(profile, backend);
  runTask(coordinator.reconstructFor("alice", "dek"));
}

TEST_F(ReconstructionCrash, AProcessKilledInFlightIsSettledByReadBackWithoutASecondPost) {
  world_.backend().dropNextReconstructionResponse();
  const pid_t child = test::spawnSelfCase("ReconstructionCrashChild.SendsAndHangs",
                                          {std::string(kProfileVariable) + "=" + profile_,
                                           std::string(kBackendVariable) + "=" + world_.backend().baseUrl()});
  ASSERT_GT(child, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (world_.backend().reconstructionCommits() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(world_.backend().reconstructionCommits(), 1u) << "the child never reached the server";
  const auto left = runTask(journalOf(profile_)->read());
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->phase(), Phase::requestPrepared);

  auto next = coordinatorFor(profile_);
  EXPECT_EQ(runTask(next.resume()), Outcome::committed);
  EXPECT_EQ(reconstructionBodies().size(), 1u);
  EXPECT_FALSE(runTask(journalOf(profile_)->read()).has_value());
}

TEST_F(ReconstructionCrash, AnUnknownRequestIsResentWithTheSameBytesAfterA503) {
  world_.backend().refuseNext(Step::reconstruction, 503, "");
  auto first = coordinatorFor(profile_);
  EXPECT_EQ(runTask(first.reconstructFor("alice", "dek")), Outcome::pending);
  const auto kept = runTask(journalOf(profile_)->read());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->phase(), Phase::requestPrepared);

  auto second = coordinatorFor(profile_);
  EXPECT_EQ(runTask(second.resume()), Outcome::committed);
  EXPECT_EQ(world_.backend().countOf("GET", access::paths::kReconstructions), 2u)
      << "read back before the resend, and once more to settle";
  const std::vector<std::string> bodies = reconstructionBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], bodies[1]);
  EXPECT_EQ(world_.backend().reconstructionCommits(), 1u);
}

TEST_F(ReconstructionCrash, ABadReceiptBlocksForGoodUntilTheExplicitRetryDropsIt) {
  world_.backend().corruptNextReceiptDigest();
  auto first = coordinatorFor(profile_);
  EXPECT_EQ(runTask(first.reconstructFor("alice", "dek")), Outcome::blocked);
  EXPECT_EQ(first.lastCode(), "invalid_reconstruction_response");
  const auto blocked = runTask(journalOf(profile_)->read());
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(blocked->phase(), Phase::blocked);

  auto later = coordinatorFor(profile_);
  EXPECT_EQ(runTask(later.resume()), Outcome::blocked);
  EXPECT_EQ(later.lastCode(), "previous_reconstruction_blocked");
  EXPECT_EQ(world_.backend().countOf("POST", access::paths::kReconstructionPreflights), 1u);

  auto retry = coordinatorFor(profile_);
  EXPECT_TRUE(runTask(retry.discardBlockedJournal()));
  EXPECT_EQ(runTask(retry.reconstructFor("alice", "dek")), Outcome::committed);
  const auto preflights = world_.backend().requestsTo("POST", access::paths::kReconstructionPreflights);
  ASSERT_EQ(preflights.size(), 2u);
  EXPECT_NE(preflights[0].json()["request_id"], preflights[1].json()["request_id"]) << "a fresh preflight";
}

TEST_F(ReconstructionCrash, ARefusedPreflightLeavesNoJournal) {
  world_.backend().refuseNext(Step::preflight, 400, "recovery_in_progress");
  auto coordinator = coordinatorFor(profile_);
  EXPECT_EQ(runTask(coordinator.reconstructFor("alice", "dek")), Outcome::blocked);
  EXPECT_EQ(coordinator.lastCode(), "recovery_in_progress");
  EXPECT_FALSE(runTask(journalOf(profile_)->read()).has_value());
  EXPECT_EQ(runTask(coordinator.resume()), Outcome::committed) << "nothing is pending";
}

}  // namespace
}  // namespace qv
