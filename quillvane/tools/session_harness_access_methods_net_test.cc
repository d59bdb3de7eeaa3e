// The harness's access method operations in real child processes over one
// loopback fake backend: a method added in one session is on the account
// when a new session lists it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/run.h"
#include "base/process/run_process.h"
#include "quillvane/tools/session_harness_test_support.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv {
namespace {

constexpr char kPrincipal[] = "harness-user";

class SessionHarnessAccessMethods : public ::testing::Test {
 protected:
  SessionHarnessAccessMethods() {
    fake_.answerRefreshWith(qv::test::FakeBackend::RefreshAnswer::rotate);
    fake_.enablePortalKeys(kPrincipal);
    // The start-up authority gate asks the account's data-access state.
    fake_.enablePersonalAuthority("9d8e7f6a-5b4c-4d3e-8f2a-1b0c9d8e7f6a");
    fake_.setDataAccessState("not_set_up");
  }

  ProcessResult runHarness(std::vector<std::string> arguments, std::optional<std::string> input = std::nullopt) {
    std::vector<std::string> argv = {"--data-root", dir_.path().string(), "--backend-base-url", fake_.baseUrl(),
                                     "--remembered-session"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return qv::test::runSessionHarness(std::move(argv), std::move(input));
  }

  static std::vector<std::string> linesStarting(const std::string& output, const std::string& prefix) {
    return qv::test::linesStarting(output, prefix);
  }
  static std::string wordAfter(const std::string& line, const std::string& prefix) {
    std::istringstream in(line.substr(prefix.size()));
    std::string word;
    in >> word;
    return word;
  }

  qv::test::TempDir dir_;
  qv::test::FakeBackend fake_{kPrincipal, SystemClock::instance().now().seconds()};
};

TEST_F(SessionHarnessAccessMethods, ACodeAddedInOneSessionIsListedFromTheAccountInTheNext) {
  const ProcessResult added = runHarness({"--seed-personal-access", "--http-sync", "--access-methods", "add-code"});
  ASSERT_EQ(added.exit.exitCode, 0) << added.standardOutput << added.standardError;
  const std::vector<std::string> addedLines = linesStarting(added.standardOutput, "added ");
  ASSERT_EQ(addedLines.size(), 1u) << added.standardOutput;
  EXPECT_NE(addedLines[0].find("errors=none"), std::string::npos) << addedLines[0];
  const std::string wrapId = wordAfter(addedLines[0], "added ");
  // Two methods here: the onboarding's and the new one, both on the account.
  const std::vector<std::string> methods = linesStarting(added.standardOutput, "method ");
  ASSERT_EQ(methods.size(), 2u) << added.standardOutput;
  for (const std::string& line : methods) {
    EXPECT_NE(line.find(" type=accessCode current=true local=localOnly http=publishedReadBackVerified filesystem=none"),
              std::string::npos)
        << line;
  }

  const ProcessResult listed = runHarness({"--http-sync", "--access-methods", "list"});
  ASSERT_EQ(listed.exit.exitCode, 0) << listed.standardOutput << listed.standardError;
  bool found = false;
  for (const std::string& line : linesStarting(listed.standardOutput, "method ")) {
    if (wordAfter(line, "method ") != wrapId) continue;
    found = true;
    EXPECT_NE(line.find(" type=accessCode "), std::string::npos) << line;
    EXPECT_NE(line.find(" http=publishedReadBackVerified "), std::string::npos) << line;
  }
  EXPECT_TRUE(found) << listed.standardOutput;
}

TEST_F(SessionHarnessAccessMethods, ABlankPasswordIsRefused) {
  const ProcessResult blank =
      runHarness({"--seed-personal-access", "--http-sync", "--access-methods", "add-password"}, "   \n");
  EXPECT_EQ(blank.exit.exitCode, 1);
  EXPECT_NE(blank.standardOutput.find("failed: Access Password is required."), std::string::npos)
      << blank.standardOutput;
  EXPECT_TRUE(linesStarting(blank.standardOutput, "added ").empty());
}

TEST_F(SessionHarnessAccessMethods, APasswordFromStandardInputIsAddedAndNeverPrinted) {
  const ProcessResult added =
      runHarness({"--seed-personal-access", "--http-sync", "--access-methods", "add-password"}, "harness secret words\n");
  ASSERT_EQ(added.exit.exitCode, 0) << added.standardOutput << added.standardError;
  EXPECT_EQ(linesStarting(added.standardOutput, "added ").size(), 1u) << added.standardOutput;
  EXPECT_EQ(added.standardOutput.find("harness secret words"), std::string::npos);
  EXPECT_EQ(added.standardError.find("harness secret words"), std::string::npos);
}

// The re-key on a seeded profile: one verified backup under the data root's
// "backups" folder, and the hold left committed.
TEST_F(SessionHarnessAccessMethods, TheRekeyLeavesABackupAndACommittedHold) {
  const ProcessResult rekeyed = runHarness({"--seed-personal-access", "--http-sync", "--rekey"});
  ASSERT_EQ(rekeyed.exit.exitCode, 0) << rekeyed.standardOutput << rekeyed.standardError;
  const std::vector<std::string> lines = linesStarting(rekeyed.standardOutput, "rekey ");
  ASSERT_EQ(lines.size(), 1u) << rekeyed.standardOutput;
  const std::string prefix = "rekey personal=0 team=0 backup=" + (dir_.path() / "backups").string() + "/before-personal-rekey-";
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  EXPECT_TRUE(std::filesystem::exists(lines[0].substr(lines[0].find("backup=") + 7))) << lines[0];
  EXPECT_EQ(linesStarting(rekeyed.standardOutput, "hold state="),
            std::vector<std::string>{"hold state=local_history_committed"})
      << rekeyed.standardOutput;
}

}  // namespace
}  // namespace qv
