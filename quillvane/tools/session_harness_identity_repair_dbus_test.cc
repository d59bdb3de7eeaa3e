// A re-key in one harness process, an identity repair killed after its proof
// step in the next, and the repair resumed by a third, over the session's
// real keyring and the loopback backend.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/clock.h"
#include "quillvane/tools/session_harness_test_support.h"
#include "quillvane/tools/session_keyring_cleared.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/temp_dir.h"
#include "testing/spawned_program.h"

namespace qv {
namespace {

constexpr char kPrincipal[] = "harness-user";

TEST(SessionHarnessIdentityRepair, AResumeInANewProcessFinishesARepairKilledAfterItsProof) {
  qv::test::SessionKeyringCleared keyring;
  qv::test::TempDir dir;
  qv::test::FakeBackend fake(kPrincipal, SystemClock::instance().now().seconds());
  qv::test::prepareHarnessAccount(fake, kPrincipal);
  fake.enableSourceAuthorityEnrollment(kPrincipal, "virgin_bootstrap");
  fake.enableSourcePackageAttestation(kPrincipal);
  fake.enableIdentityOwnershipPreflight(kPrincipal);
  fake.enableIdentityOwnershipMutations(kPrincipal);
  const std::vector<std::string> common = {"--data-root",      dir.path().string(), "--backend-base-url",
                                           fake.baseUrl(),     "--device-keyring",  "--remembered-session"};
  const auto run = [&](std::vector<std::string> arguments) {
    std::vector<std::string> argv = common;
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return qv::test::runSessionHarness(std::move(argv));
  };
  const std::string mutations = qv::test::FakeBackend::kIdentityMutationsPath;

  const ProcessResult enrolled = run({"--seed-personal-access", "--enroll", "virgin"});
  ASSERT_EQ(enrolled.exit.exitCode, 0) << enrolled.standardOutput << enrolled.standardError;
  const ProcessResult rekeyed = run({"--http-sync", "--rekey"});
  ASSERT_EQ(rekeyed.exit.exitCode, 0) << rekeyed.standardOutput << rekeyed.standardError;

  // The server knows none of the device's aliases yet: nothing to repair.
  const ProcessResult unknown = run({"--identity-repair", "nobody"});
  ASSERT_EQ(unknown.exit.exitCode, 0) << unknown.standardOutput << unknown.standardError;
  EXPECT_EQ(qv::test::linesStarting(unknown.standardOutput, "identity repair "),
            std::vector<std::string>{"identity repair status=failed code=identity_ownership_alias_ineligible"})
      << unknown.standardOutput;
  const auto preflights = fake.requestsTo("POST", qv::test::FakeBackend::kIdentityPreflightPath);
  ASSERT_EQ(preflights.size(), 1u);
  const nlohmann::json candidates = nlohmann::json::parse(preflights[0].body)["alias_candidates"];
  ASSERT_FALSE(candidates.empty());
  const std::string alias = candidates[0].get<std::string>();
  fake.setIdentityAlias(alias, qv::test::FakeBackend::IdentityAliasRow{.assignment = "unassigned"});

  fake.holdIdentityCommits(true);
  {
    std::vector<std::string> argv = {(qv::testing::buildDirectory() / "tools" / "session_harness").string()};
    argv.insert(argv.end(), common.begin(), common.end());
    argv.insert(argv.end(), {"--identity-repair", alias});
    qv::testing::SpawnedProgram repair(qv::testing::SpawnOptions{argv, {{"TZ", "UTC"}}});
    ASSERT_TRUE(fake.waitForIdentityCommit(std::chrono::minutes(2))) << repair.output();
    ::kill(repair.pid(), SIGKILL);
    EXPECT_EQ(repair.waitForExit(std::chrono::minutes(1)), 128 + SIGKILL) << repair.output();
  }
  fake.holdIdentityCommits(false);
  EXPECT_EQ(fake.identityAliasRowsChanged(), 0u);

  const ProcessResult resumed = run({"--identity-repair", "resume"});
  ASSERT_EQ(resumed.exit.exitCode, 0) << resumed.standardOutput << resumed.standardError;
  EXPECT_EQ(qv::test::linesStarting(resumed.standardOutput, "identity repair "),
            std::vector<std::string>{"identity repair status=verified"})
      << resumed.standardOutput << resumed.standardError;
  EXPECT_EQ(fake.identityAliasRowsChanged(), 1u);
  const auto commits = fake.requestsTo("POST", mutations + "commits/");
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].body, commits[1].body) << "the journaled commit resent unchanged";
  EXPECT_EQ(fake.countOf("POST", mutations + "challenges/"), 1u);
  EXPECT_EQ(fake.countOf("POST", mutations + "proofs/"), 1u);
  EXPECT_EQ(fake.countOf("POST", mutations + "verifications/"), 1u);
}

}  // namespace
}  // namespace qv
