// The session harness runs Multica operations through a real session against
// the loopback stand-in, and prints the published states and the entries
// the title completion gets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillvane/tools/session_harness_test_support.h"
#include "testing/fakes/fake_multica.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

ProcessResult runHarness(const qv::test::TempDir& dir, const std::vector<std::string>& operations) {
  std::vector<std::string> arguments = {"--data-root", dir.path().string(), "--fake-multica"};
  for (const std::string& operation : operations) arguments.insert(arguments.end(), {"--multica", operation});
  return qv::test::runSessionHarness(std::move(arguments));
}

TEST(SessionHarnessMultica, DiscoveryConnectsAndFeedsTheCompletion) {
  qv::test::TempDir dir;
  const ProcessResult run = runHarness(dir, {"discover"});
  ASSERT_EQ(run.exit.exitCode, 0) << run.standardOutput << run.standardError;
  EXPECT_THAT(run.standardOutput, HasSubstr("multica state loading message=Discovering accessible workspaces…\n"));
  EXPECT_THAT(run.standardOutput, HasSubstr("multica state connected message=-\ncompletion ENG-7@Fix login\n"));
  EXPECT_THAT(run.standardOutput + run.standardError, Not(HasSubstr(qv::test::FakeMultica::kToken)));
}

TEST(SessionHarnessMultica, SwitchingOffAndDisconnectingEmptyTheCompletion) {
  qv::test::TempDir dir;
  const ProcessResult run = runHarness(dir, {"discover", "off", "refresh", "disconnect"});
  ASSERT_EQ(run.exit.exitCode, 0) << run.standardOutput << run.standardError;
  const std::string& out = run.standardOutput;
  const std::string discovered = "multica state connected message=-\ncompletion ENG-7@Fix login\n";
  const std::size_t connected = out.find(discovered);
  ASSERT_NE(connected, std::string::npos) << out;
  const std::string after = out.substr(connected + discovered.size());
  EXPECT_THAT(after, HasSubstr("multica state idle message=-\nmultica state idle message=-\nmultica state disconnected message=-\n"));
  EXPECT_THAT(after, Not(HasSubstr("completion ")));
}

}  // namespace
}  // namespace qv
