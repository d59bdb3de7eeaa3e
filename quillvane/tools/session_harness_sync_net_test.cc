// The harness's sync options in real child processes, each over its own
// loopback sync service: a folder session writes the shared folder, an HTTP
// session runs a full cycle, a local profile's session runs no pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "quillvane/tools/session_harness_test_support.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class SessionHarnessSync : public ::testing::Test {
 protected:
  ProcessResult runHarness(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {"--data-root", (dir_.path() / "data").string(), "--fake-sync-server"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return qv::test::runSessionHarness(std::move(argv));
  }
  static std::ptrdiff_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  }

  qv::test::TempDir dir_;
};

TEST_F(SessionHarnessSync, AFolderSessionStartsAndSyncsTheFolderAndLeavesItsSyncDirectory) {
  const std::filesystem::path folder = dir_.path() / "shared";
  const ProcessResult result = runHarness({"--remembered-session", "--seed-personal-access", "--sync-folder",
                                           folder.string(), "--sync-passes", "2"});
  ASSERT_EQ(result.exit.exitCode, 0) << result.standardOutput << result.standardError;
  const std::vector<std::string> events = qv::test::linesStarting(result.standardOutput, "sync event ");
  EXPECT_THAT(events, Contains("sync event type=start source=filesystem count=none full_cycle=false"));
  EXPECT_THAT(events, Contains(StartsWith("sync event type=sync source=filesystem count=")));
  EXPECT_TRUE(std::filesystem::is_directory(folder / "quillvane_sync"));
  EXPECT_THAT(qv::test::linesStarting(result.standardOutput, "fake request POST /sync/"), IsEmpty());
}

TEST_F(SessionHarnessSync, AnHttpSessionRunsAFullCycleWithTheHandshakeFirst) {
  const ProcessResult result = runHarness({"--remembered-session", "--authority-state", "restored", "--http-sync",
                                           "--seed-personal-access", "--sync-passes", "1"});
  ASSERT_EQ(result.exit.exitCode, 0) << result.standardOutput << result.standardError;
  const std::vector<std::string> events = qv::test::linesStarting(result.standardOutput, "sync event ");
  EXPECT_THAT(events, Contains("sync event type=start source=network count=none full_cycle=false"));
  EXPECT_THAT(events, Contains(::testing::AllOf(StartsWith("sync event type=sync source=network count="),
                                                HasSubstr("full_cycle=true"))));
  const std::vector<std::string> requests = qv::test::linesStarting(result.standardOutput, "fake request ");
  const auto handshake = indexOf(requests, "fake request POST /sync/handshake/");
  const auto updates = indexOf(requests, "fake request POST /sync/updates/");
  ASSERT_LT(updates, static_cast<std::ptrdiff_t>(requests.size())) << result.standardOutput;
  EXPECT_LT(handshake, updates);
}

TEST_F(SessionHarnessSync, APersonalReencryptionTicketGetsPastTheSyncCheckOnlyWhileHttpSyncRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool stopsAtSyncDisabled;
  };
  const std::vector<Case> cases = {
      {"authority restored, HTTP on", {"--authority-state", "restored", "--http-sync"}, false},
      {"no authority lifecycle", {"--http-sync"}, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_.path() / "data");
    std::vector<std::string> arguments = {"--remembered-session", "--seed-personal-access", "--sync-passes", "1"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ProcessResult result = runHarness(arguments);
    ASSERT_EQ(result.exit.exitCode, 0) << c.name << result.standardOutput << result.standardError;
    const std::vector<std::string> job = qv::test::linesStarting(result.standardOutput, "reencryption ");
    ASSERT_EQ(job.size(), 1u) << c.name << result.standardOutput;
    EXPECT_THAT(job[0], HasSubstr("ticket=harness-ticket")) << c.name;
    EXPECT_EQ(job[0].find("blocker=sync_disabled") != std::string::npos, c.stopsAtSyncDisabled) << c.name << job[0];
  }
}

TEST_F(SessionHarnessSync, EachScriptedAccountReachesTheRealAuthorityGate) {
  struct Case {
    const char* scenario;
    const char* line;
  };
  const Case cases[] = {
      {"not-set-up", "authority state=notSetUp next=none reason=-"},
      {"missing-dek", "authority state=restored next=none reason=-"},
      {"offline", "authority state=pending next=retryAfterConnectivityReturns reason=authority_observation_unavailable"},
      {"server-conflict", "authority state=contained next=inspectPersonalAuthority reason=authority_server_conflict"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_.path() / "data");
    const ProcessResult result = runHarness({"--remembered-session", "--authority-state", c.scenario});
    ASSERT_EQ(result.exit.exitCode, 0) << c.scenario << result.standardOutput << result.standardError;
    EXPECT_THAT(qv::test::linesStarting(result.standardOutput, "authority "), ::testing::ElementsAre(c.line))
        << c.scenario << result.standardOutput;
  }
}

TEST_F(SessionHarnessSync, ALocalProfilesSessionRunsNoPass) {
  const ProcessResult result = runHarness({"--sync-passes", "2"});
  ASSERT_EQ(result.exit.exitCode, 0) << result.standardOutput << result.standardError;
  EXPECT_THAT(result.standardOutput, HasSubstr("authenticated=false"));
  EXPECT_THAT(qv::test::linesStarting(result.standardOutput, "sync event type=sync"), IsEmpty());
  EXPECT_THAT(qv::test::linesStarting(result.standardOutput, "sync event type=start"), IsEmpty());
  EXPECT_THAT(qv::test::linesStarting(result.standardOutput, "fake request POST /sync/"), IsEmpty());
}

}  // namespace
}  // namespace qv
