// A re-key in one harness process and what the next one does with the
// pending recovery, over the session's real keyring and the loopback
// backend, whose identity preflight knows none of the device's aliases and
// whose server holds no recovery: the read-only inspection reports the
// identity mismatch, and the contribution step refuses with the candidate
// flow's own code and sentence, contributing nothing.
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

class SessionHarnessPendingRecovery : public ::testing::Test {
 protected:
  SessionHarnessPendingRecovery() : fake_(kPrincipal, SystemClock::instance().now().seconds()) {
    qv::test::prepareHarnessAccount(fake_, kPrincipal);
    fake_.enableIdentityOwnershipPreflight(kPrincipal);
    qv::test::FakeBackend::RecoveryInspectionState server;
    server.principal = kPrincipal;
    fake_.enableRecoveryInspection(server);
  }

  ProcessResult run(std::vector<std::string> arguments) {
    return qv::test::runSignedInHarness(dir_.path(), fake_.baseUrl(), std::move(arguments));
  }

  void rekey() {
    const ProcessResult rekeyed = run({"--seed-personal-access", "--http-sync", "--rekey"});
    ASSERT_EQ(rekeyed.exit.exitCode, 0) << rekeyed.standardOutput << rekeyed.standardError;
    ASSERT_EQ(qv::test::linesStarting(rekeyed.standardOutput, "hold state=local_history_committed").size(), 1u)
        << rekeyed.standardOutput;
  }

  qv::test::SessionKeyringCleared keyring_;
  qv::test::TempDir dir_;
  qv::test::FakeBackend fake_;
};

TEST_F(SessionHarnessPendingRecovery, ANewProcessReportsTheIdentityMismatchOfThePendingRecovery) {
  ASSERT_NO_FATAL_FAILURE(rekey());
  EXPECT_EQ(fake_.countOf("POST", qv::test::FakeBackend::kIdentityPreflightPath), 0u);

  const ProcessResult inspected = run({"--recovery-inspect"});
  ASSERT_EQ(inspected.exit.exitCode, 0) << inspected.standardOutput << inspected.standardError;
  const std::vector<std::string> lines = qv::test::linesStarting(inspected.standardOutput, "inspection ");
  ASSERT_EQ(lines.size(), 1u) << inspected.standardOutput;
  EXPECT_EQ(lines[0].rfind("inspection compatible=false primary=identityMismatch "
                           "code=personal_crypto_diagnostic.v1|category=",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(fake_.countOf("POST", qv::test::FakeBackend::kIdentityPreflightPath), 1u);
  EXPECT_EQ(fake_.countOf("GET", qv::test::FakeBackend::kRecoveryInspectionPath), 1u);
}

TEST_F(SessionHarnessPendingRecovery, WithoutACompetitionTheContributionStepStopsWithTheCandidateCode) {
  ASSERT_NO_FATAL_FAILURE(rekey());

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
  EXPECT_EQ(fake_.countOf("GET", qv::test::FakeBackend::kRecoveryInspectionPath), 1u);
}

}  // namespace
}  // namespace qv
