// The contribution step of "--recovery" on a re-keyed profile whose server
// holds no competing recovery: the step refuses with the candidate flow's
// own code and sentence, and contributes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/clock.h"
#include "quillvane/tools/session_harness_test_support.h"
#include "quillvane/tools/session_keyring_cleared.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

constexpr char kPrincipal[] = "harness-user";

TEST(SessionHarnessRecoveryContribute, WithoutACompetitionTheStepStopsWithTheCandidateCode) {
  qv::test::SessionKeyringCleared keyring;
  qv::test::TempDir dir;
  qv::test::FakeBackend fake(kPrincipal, SystemClock::instance().now().seconds());
  fake.answerRefreshWith(qv::test::FakeBackend::RefreshAnswer::rotate);
  fake.enablePortalKeys(kPrincipal);
  fake.enablePersonalAuthority("9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a");
  fake.setDataAccessState("not_set_up");
  fake.enableIdentityOwnershipPreflight(kPrincipal);
  qv::test::FakeBackend::RecoveryInspectionState server;
  server.principal = kPrincipal;
  fake.enableRecoveryInspection(server);
  const auto run = [&](std::vector<std::string> arguments) {
    std::vector<std::string> argv = {"--data-root", dir.path().string(), "--backend-base-url", fake.baseUrl(),
                                     "--device-keyring", "--remembered-session"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return qv::test::runSessionHarness(std::move(argv));
  };

  const ProcessResult rekeyed = run({"--seed-personal-access", "--http-sync", "--rekey"});
  ASSERT_EQ(rekeyed.exit.exitCode, 0) << rekeyed.standardOutput << rekeyed.standardError;
  ASSERT_EQ(qv::test::linesStarting(rekeyed.standardOutput, "hold state=local_history_committed").size(), 1u)
      << rekeyed.standardOutput;

  const ProcessResult contributed = run({"--recovery", "contribute"});
  ASSERT_EQ(contributed.exit.exitCode, 0) << contributed.standardOutput << contributed.standardError;
  EXPECT_EQ(qv::test::linesStarting(contributed.standardOutput, "recovery step=contribute "),
            std::vector<std::string>{"recovery step=contribute phase=none result=candidate_resolution_blocked"})
      << contributed.standardOutput;
  EXPECT_EQ(qv::test::linesStarting(contributed.standardOutput, "recovery failure "),
            std::vector<std::string>{
                "recovery failure Competing candidates are not ready for loss-safe resolution."})
      << contributed.standardOutput;
  EXPECT_TRUE(qv::test::linesStarting(contributed.standardOutput, "contribution ").empty());
  EXPECT_EQ(fake.countOf("GET", qv::test::FakeBackend::kRecoveryInspectionPath), 1u);
}

}  // namespace
}  // namespace qv
