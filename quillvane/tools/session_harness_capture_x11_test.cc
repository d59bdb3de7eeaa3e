// session_harness --capture: the headless session switches capture on for
// its profile and prints every state the coordinator publishes, on an X11
// session under the fake window manager, with and without the fake logind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"
#include "testing/fakes/logind/fake_logind.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The "capture state" lines of the output, in order.
std::vector<std::string> stateLines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < output.size()) {
    std::size_t end = output.find('\n', begin);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(begin, end - begin);
    if (line.rfind("capture state ", 0) == 0) lines.push_back(line);
    begin = end + 1;
  }
  return lines;
}

class SessionHarnessCapture : public ::testing::Test {
 protected:
  SessionHarnessCapture() { wm.addWindow(test::windowSpecFromArgument("XTerm:notes")); }

  void startLogind() { logind = test::startFakeLogindForThisUser(bus, "c2"); }

  ProcessResult runHarness(std::vector<std::string> arguments) {
    ProcessSpec spec{(qv::testing::buildDirectory() / "tools" / "session_harness").string(), "--data-root",
                     temp.path().string()};
    spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
    spec.environment["XDG_SESSION_TYPE"] = "x11";
    spec.environment["XDG_SESSION_ID"] = "c2";
    spec.environment["XDG_CURRENT_DESKTOP"] = "XFCE";
    spec.environment["WAYLAND_DISPLAY"] = std::nullopt;
    spec.timeout = std::chrono::minutes(2);
    return runTask(runProcess(std::move(spec)));
  }

  test::PrivateSystemBus bus;
  std::unique_ptr<test::FakeLogind> logind;
  test::FakeEwmhWindowManager wm;
  test::TempDir temp;
};

TEST_F(SessionHarnessCapture, OnAnX11SessionCaptureRunsUntilTheShutdownStopsIt) {
  startLogind();
  const ProcessResult run = runHarness({"--capture", "on", "--seconds", "3"});
  ASSERT_EQ(run.exit.exitCode, 0) << run.standardOutput << run.standardError;
  const std::vector<std::string> lines = stateLines(run.standardOutput);
  ASSERT_FALSE(lines.empty()) << run.standardOutput;
  EXPECT_EQ(lines.front(), "capture state lifecycle=disabled enabled=false message=none gaps=none");
  EXPECT_THAT(run.standardOutput,
              HasSubstr("capture state lifecycle=starting enabled=true message=none gaps=none\n"));
  EXPECT_THAT(run.standardOutput, HasSubstr("capture state lifecycle=running enabled=true message=none gaps=none\n"));
  EXPECT_THAT(run.standardOutput, HasSubstr("capture state lifecycle=stopping enabled=true"));
  EXPECT_EQ(lines.back(), "capture state lifecycle=unavailable enabled=false message=No active local profile. gaps=none");
  EXPECT_THAT(run.standardOutput, HasSubstr("shutdown complete"));
}

TEST_F(SessionHarnessCapture, WithoutLogindTheStateCarriesTheX11SessionSentence) {
  const ProcessResult run = runHarness({"--capture", "on", "--seconds", "1"});
  ASSERT_EQ(run.exit.exitCode, 0) << run.standardOutput << run.standardError;
  EXPECT_THAT(run.standardOutput,
              HasSubstr("capture state lifecycle=blocked enabled=true message=Capture remains blocked because the "
                        "current X11 session could not be verified. Check that you are in an active local X11 "
                        "desktop session, then use Check again. gaps=none\n"));
  EXPECT_THAT(run.standardOutput, Not(HasSubstr("lifecycle=running")));
}

TEST_F(SessionHarnessCapture, SwitchedOffNothingStartsAndUsageErrorsAreRefused) {
  const ProcessResult off = runHarness({"--capture", "off"});
  ASSERT_EQ(off.exit.exitCode, 0) << off.standardOutput << off.standardError;
  EXPECT_THAT(off.standardOutput, Not(HasSubstr("lifecycle=starting")));

  for (const std::vector<std::string>& wrong :
       {std::vector<std::string>{"--capture", "maybe"}, std::vector<std::string>{"--seconds", "3"},
        std::vector<std::string>{"--capture", "on", "--seconds", "-1"}}) {
    const ProcessResult refused = runHarness(wrong);
    EXPECT_EQ(refused.exit.exitCode, 2) << wrong[0] << " " << wrong[1];
    EXPECT_THAT(refused.standardError, HasSubstr("usage: session_harness"));
  }
}

}  // namespace
}  // namespace qv
