// A re-key in one harness process and the retained backup reopened by the
// next one, over the session's real keyring and the loopback backend.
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

TEST(SessionHarnessRecoverySource, ANewProcessReopensTheBackupTheRekeyLeft) {
  qv::test::SessionKeyringCleared keyring;
  qv::test::TempDir dir;
  qv::test::FakeBackend fake(kPrincipal, SystemClock::instance().now().seconds());
  qv::test::prepareHarnessAccount(fake, kPrincipal);
  const auto run = [&](std::vector<std::string> arguments) {
    return qv::test::runSignedInHarness(dir.path(), fake.baseUrl(), std::move(arguments));
  };

  const ProcessResult rekeyed = run({"--seed-personal-access", "--http-sync", "--rekey"});
  ASSERT_EQ(rekeyed.exit.exitCode, 0) << rekeyed.standardOutput << rekeyed.standardError;
  const std::vector<std::string> rekeyLines = qv::test::linesStarting(rekeyed.standardOutput, "rekey personal=");
  ASSERT_EQ(rekeyLines.size(), 1u) << rekeyed.standardOutput;
  const std::string count = rekeyLines[0].substr(15, rekeyLines[0].find(' ', 15) - 15);

  const ProcessResult reopened = run({"--recovery-source"});
  ASSERT_EQ(reopened.exit.exitCode, 0) << reopened.standardOutput << reopened.standardError;
  const std::vector<std::string> source = qv::test::linesStarting(reopened.standardOutput, "source backup ");
  ASSERT_EQ(source.size(), 1u) << reopened.standardOutput;
  EXPECT_EQ(source[0].rfind("source backup records=" + count + " aliases=", 0), 0u) << source[0];
}

}  // namespace
}  // namespace qv
