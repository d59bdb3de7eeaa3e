// autotracking_capture as a person runs it: on an X11 session under the fake
// window manager and the fake logind the runtime captures healthily and
// journals the window in front; switched off it is blocked for consent;
// without logind the session is unavailable; a desktop without a collector
// is refused with the unsupported text; GNOME captures through the
// host-integration service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"
#include "testing/fakes/logind/fake_logind.h"
#include "testing/fakes/temp_dir.h"
#include "testing/spawned_program.h"
#include "testing/test_paths.h"
#include "tracking_linux_host_integration/loopback_protocol.h"
#include "tracking_runtime/capture_runtime_test_support.h"

namespace qv::autotracking {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class AutotrackingCaptureTool : public ::testing::Test {
 protected:
  AutotrackingCaptureTool() { wm.addWindow(test::windowSpecFromArgument("XTerm:release notes")); }

  void startLogind() { logind = test::startFakeLogindForThisUser(bus, "c2"); }

  ProcessResult runTool(const std::string& sessionType, const std::string& desktop, std::vector<std::string> extra = {},
                        std::map<std::string, std::string> environment = {}) {
    ProcessSpec spec{(qv::testing::buildDirectory() / "tools" / "autotracking_capture").string(), "--profile-dir",
                     profile.string(), "--seconds", "2"};
    for (auto& argument : extra) spec.argv.push_back(std::move(argument));
    spec.environment["XDG_SESSION_TYPE"] = sessionType;
    spec.environment["XDG_CURRENT_DESKTOP"] = desktop;
    spec.environment["XDG_SESSION_ID"] = "c2";
    spec.environment["WAYLAND_DISPLAY"] = std::nullopt;
    for (auto& [name, value] : environment) spec.environment[name] = value;
    spec.timeout = std::chrono::seconds(60);
    return runTask(runProcess(std::move(spec)));
  }

  test::PrivateSystemBus bus;
  std::unique_ptr<test::FakeLogind> logind;
  test::FakeEwmhWindowManager wm;
  test::TempDir temp;
  std::filesystem::path profile = temp.path() / "profile";
  std::filesystem::path storage = profile / "autotracking";
};

TEST_F(AutotrackingCaptureTool, AnX11SessionCapturesHealthilyAndJournalsTheWindowInFront) {
  startLogind();
  const ProcessResult result = runTool("x11", "XFCE");
  ASSERT_EQ(result.exit.exitCode, 0) << result.standardOutput << result.standardError;
  EXPECT_THAT(result.standardOutput,
              HasSubstr("[T] Automated tracking event=runtime.health_summary mode=appOnly health=healthy reason=none "
                        "leaseHeld="));
  EXPECT_THAT(result.standardOutput, HasSubstr("[T] Automated tracking event=capture.pipeline_progress observed="));
  EXPECT_THAT(result.standardOutput, HasSubstr("probe state=healthy\n"));
  EXPECT_THAT(result.standardOutput, ::testing::EndsWith("probe state=stopped\n"));
  // Info events are not logged.
  EXPECT_THAT(result.standardOutput, Not(HasSubstr("runtime.started")));
  bool front = false;
  for (const auto& row : tracking::testing_support::journalRows(storage)) {
    if (row.eventId.rfind("linux.x11:", 0) == 0 && row.subjectAppId == "XTerm" && row.subjectWindowTitleRaw == "release notes") {
      front = true;
    }
  }
  EXPECT_TRUE(front);
  EXPECT_TRUE(std::filesystem::exists(storage / "capture-policy.json"));
}

TEST_F(AutotrackingCaptureTool, WithoutTitlesTheJournalKeepsNoTitle) {
  startLogind();
  const ProcessResult result = runTool("x11", "XFCE", {"--no-titles"});
  ASSERT_EQ(result.exit.exitCode, 0) << result.standardOutput << result.standardError;
  const auto rows = tracking::testing_support::journalRows(storage);
  EXPECT_FALSE(rows.empty());
  for (const auto& row : rows) EXPECT_EQ(row.subjectWindowTitleRaw, std::nullopt) << row.eventId;
}

TEST_F(AutotrackingCaptureTool, SwitchedOffTheRuntimeIsBlockedForConsent) {
  startLogind();
  const ProcessResult result = runTool("x11", "XFCE", {"--disabled"});
  ASSERT_EQ(result.exit.exitCode, 0) << result.standardOutput << result.standardError;
  EXPECT_THAT(result.standardOutput,
              HasSubstr("Automated tracking event=runtime.health_summary mode=appOnly health=blocked "
                        "reason=consent_disabled"));
  EXPECT_THAT(result.standardOutput, HasSubstr("probe state=blocked failure=automated tracking is not explicitly enabled\n"));
  EXPECT_TRUE(tracking::testing_support::journalRows(storage).empty());
}

TEST_F(AutotrackingCaptureTool, WithoutLogindTheSessionIsUnavailable) {
  const ProcessResult result = runTool("x11", "XFCE");
  ASSERT_EQ(result.exit.exitCode, 0) << result.standardOutput << result.standardError;
  EXPECT_THAT(result.standardOutput,
              HasSubstr("Automated tracking event=runtime.health_summary mode=appOnly health=blocked "
                        "reason=session_unavailable"));
  EXPECT_TRUE(tracking::testing_support::journalRows(storage).empty());
}

TEST_F(AutotrackingCaptureTool, ADesktopWithoutACollectorIsRefused) {
  const ProcessResult result = runTool("wayland", "Sway");
  EXPECT_EQ(result.exit.exitCode, 1);
  EXPECT_THAT(result.standardError,
              HasSubstr("Unsupported operation: This Linux session does not expose a supported app-only collector."));
}

// Outside a sandbox and without the service's token file, KDE runs its
// helper (the fake, alone in its folder on PATH). The helper is passed HOME
// but not the test's own variables: the fake reads its script from there.
TEST_F(AutotrackingCaptureTool, AKdeSessionCapturesThroughItsHelper) {
  const std::filesystem::path script = temp.file("quillvane_kde_helper.script");
  std::ofstream(script) << "hello full\nsmall-shots\n"
                           R"(out QUILLVANE_KWIN_EVENT {"kind":"windowActivated","observedAt":"2026-12-17T08:00:00Z",)"
                           R"("window":{"resourceClass":"org.kde.kate","pid":42,"internalId":"w-1","caption":"notes"}})"
                           "\n";
  const ProcessResult result =
      runTool("wayland", "KDE", {},
              {{"PATH", (qv::testing::buildDirectory() / "testing" / "kde_helper").string()},
               {"HOME", temp.path().string()},
               {"QUILLVANE_HOST_INTEGRATION_TOKEN_FILE", temp.file("no-token").string()}});
  ASSERT_EQ(result.exit.exitCode, 0) << result.standardOutput << result.standardError;
  EXPECT_THAT(result.standardOutput,
              HasSubstr("Automated tracking event=runtime.health_summary mode=appOnly health=healthy"));
  bool journaled = false;
  for (const auto& row : tracking::testing_support::journalRows(storage)) {
    if (row.eventId.rfind("kde.kwin:", 0) == 0) journaled = journaled || row.subjectWindowTitleRaw == "notes";
  }
  EXPECT_TRUE(journaled);
}

// The host-integration service listens on its fixed port, which another
// test may hold for a moment.
TEST_F(AutotrackingCaptureTool, AGnomeSessionCapturesThroughTheHostIntegrationService) {
  const std::filesystem::path token = temp.file("auth-token");
  const std::filesystem::path script = temp.file("script.json");
  std::ofstream(script) << R"({"hello":{"capabilities":{"supportsWorkspaceTracking":true,
      "supportsFullscreenTracking":true}},
      "events":[{"sequence":1,"payload":{"kind":"focusChanged","observedAt":"2026-12-17T08:00:00Z",
                 "window":{"internalId":"w-1","resourceClass":"org.example.Editor","caption":"notes"}}}]})";
  qv::testing::SpawnedProgram service(qv::testing::SpawnOptions{
      {(qv::testing::buildDirectory() / "tools" / "fake_host_integration").string(), "--port",
       std::to_string(tracking::kDefaultLoopbackPort), "--token", token.string(), "--script", script.string()}});
  if (!service.readLineWhere(
          [](const std::string& text) { return text.find("listening on 127.0.0.1:") != std::string::npos; },
          std::chrono::seconds(30))) {
    GTEST_SKIP() << "the service's port is taken on this machine: " << service.output();
  }
  const ProcessResult result =
      runTool("wayland", "GNOME", {}, {{"QUILLVANE_HOST_INTEGRATION_TOKEN_FILE", token.string()}});
  ASSERT_EQ(result.exit.exitCode, 0) << result.standardOutput << result.standardError;
  EXPECT_THAT(result.standardOutput,
              HasSubstr("Automated tracking event=runtime.health_summary mode=appOnly health=healthy"));
  bool journaled = false;
  for (const auto& row : tracking::testing_support::journalRows(storage)) {
    if (row.eventId.rfind("gnome.shell:focusChanged:", 0) == 0) journaled = row.subjectWindowTitleRaw == "notes";
  }
  EXPECT_TRUE(journaled);
}

TEST_F(AutotrackingCaptureTool, RefusesUsageErrors) {
  ProcessSpec spec{(qv::testing::buildDirectory() / "tools" / "autotracking_capture").string(), "--seconds", "2"};
  const ProcessResult result = runTask(runProcess(std::move(spec)));
  EXPECT_EQ(result.exit.exitCode, 2);
  EXPECT_THAT(result.standardError, HasSubstr("usage: autotracking_capture"));
}

}  // namespace
}  // namespace qv::autotracking
