// x11_capture_host as a person runs it: under the fake window manager and
// the fake logind it captures and stops; in a Wayland session it is blocked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"
#include "testing/fakes/logind/fake_logind.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"
#include "tracking_runtime/capture_runtime_test_support.h"

namespace qv::tracking {
namespace {

using ::testing::HasSubstr;

class X11CaptureHostTool : public ::testing::Test {
 protected:
  X11CaptureHostTool() {
    test::FakeLogindSession session;
    session.user = static_cast<std::uint32_t>(getuid());
    logind.setSession("c2", session);
    wm.addWindow(test::windowSpecFromArgument("XTerm:build log"));
  }

  ProcessResult runHost(const std::string& sessionType, std::vector<std::string> extra = {}) {
    ProcessSpec spec{(qv::testing::buildDirectory() / "tools" / "x11_capture_host").string(), "--storage",
                     dir.string(), "--seconds", "2"};
    for (auto& argument : extra) spec.argv.push_back(std::move(argument));
    spec.environment["XDG_SESSION_TYPE"] = sessionType;
    spec.environment["XDG_SESSION_ID"] = "c2";
    spec.environment["WAYLAND_DISPLAY"] = std::nullopt;
    spec.timeout = std::chrono::seconds(60);
    return runTask(runProcess(std::move(spec)));
  }

  test::PrivateSystemBus bus;
  test::FakeLogind logind{bus.address()};
  test::FakeEwmhWindowManager wm;
  test::TempDir temp;
  std::filesystem::path dir = temp.path() / "autotracking";
};

TEST_F(X11CaptureHostTool, CapturesTheSessionAndStops) {
  const ProcessResult result = runHost("x11", {"--screenshots"});
  ASSERT_EQ(result.exit.exitCode, 0) << result.standardOutput << result.standardError;
  EXPECT_THAT(result.standardOutput, HasSubstr("starting\n"));
  EXPECT_THAT(result.standardOutput, HasSubstr("healthy\n"));
  EXPECT_THAT(result.standardOutput, ::testing::EndsWith("stopped\n"));
  bool foreground = false;
  for (const auto& row : testing_support::journalRows(dir)) {
    if (row.eventId.rfind("linux.x11:", 0) == 0 && row.subjectAppId == "XTerm") foreground = true;
  }
  EXPECT_TRUE(foreground);
  EXPECT_FALSE(std::filesystem::exists(dir / "capture-writer.lease"));
}

TEST_F(X11CaptureHostTool, ReportsABlockedWaylandSession) {
  const ProcessResult result = runHost("wayland");
  EXPECT_THAT(result.standardOutput, HasSubstr("blocked X11 session unavailable: waylandSession\n"));
  EXPECT_FALSE(std::filesystem::exists(dir / "raw/events.sqlite"));
}

TEST_F(X11CaptureHostTool, RefusesUsageErrors) {
  ProcessSpec spec{(qv::testing::buildDirectory() / "tools" / "x11_capture_host").string(), "--seconds", "2"};
  const ProcessResult result = runTask(runProcess(std::move(spec)));
  EXPECT_EQ(result.exit.exitCode, 2);
  EXPECT_THAT(result.standardError, HasSubstr("usage: x11_capture_host"));
}

}  // namespace
}  // namespace qv::tracking
