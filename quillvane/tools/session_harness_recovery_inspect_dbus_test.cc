// A re-key in one harness process and the read-only inspection of the
// pending recovery by the next one, over the session's real keyring and the
// loopback backend, whose identity preflight knows none of the device's
// aliases.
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

TEST(SessionHarnessRecoveryInspect, ANewProcessReportsTheIdentityMismatchOfThePendingRecovery) {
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
  EXPECT_EQ(fake.countOf("POST", qv::test::FakeBackend::kIdentityPreflightPath), 0u);

  const ProcessResult inspected = run({"--recovery-inspect"});
  ASSERT_EQ(inspected.exit.exitCode, 0) << inspected.standardOutput << inspected.standardError;
  const std::vector<std::string> lines = qv::test::linesStarting(inspected.standardOutput, "inspection ");
  ASSERT_EQ(lines.size(), 1u) << inspected.standardOutput;
  EXPECT_EQ(lines[0].rfind("inspection compatible=false primary=identityMismatch "
                           "code=personal_crypto_diagnostic.v1|category=",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(fake.countOf("POST", qv::test::FakeBackend::kIdentityPreflightPath), 1u);
  EXPECT_EQ(fake.countOf("GET", qv::test::FakeBackend::kRecoveryInspectionPath), 1u);
}

}  // namespace
}  // namespace qv
