// Five minutes of work in one window on a real X server (the session's Xvfb
// under the fake window manager, with the fake logind on a private system
// bus), captured by the X11 host over the real capture writer with the
// projection's thresholds lowered (120 s of inferred foreground, 60 s of
// tracker gap) and a key pressed every 20 s: one suggestion covers the five
// minutes, and the switch to another window starts the next.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/process/run_process.h"
#include "quillvane_autotracking/reobservation_test_support.h"
#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"
#include "testing/fakes/logind/fake_logind.h"
#include "testing/fakes/temp_dir.h"
#include "testing/scoped_variable.h"
#include "tracking_runtime/capture_runtime_test_support.h"
#include "tracking_x11/x11_capture_host.h"

namespace qv::autotracking {
namespace {

using namespace std::chrono_literals;
using tracking::CollectorEventType;
using tracking::RawActivityEvent;

using qv::testing::ScopedVariable;

// The journal's rows of `app`, of one event type.
std::vector<RawActivityEvent> rowsOf(const std::filesystem::path& dir, const std::string& app, CollectorEventType type) {
  std::vector<RawActivityEvent> rows;
  for (RawActivityEvent& row : tracking::testing_support::journalRows(dir)) {
    if (row.subjectAppId == app && row.eventType == type) rows.push_back(std::move(row));
  }
  return rows;
}

Task<void> pressAKey() {
  ProcessSpec spec{"xdotool", "key", "shift"};
  ProcessResult result = co_await runProcess(std::move(spec));
  if (result.exit.exitCode != 0) throw std::runtime_error("xdotool failed: " + result.standardError);
}

class X11Reobservation : public ::testing::Test {
 protected:
  X11Reobservation() {
    test::FakeLogindSession session;
    session.user = static_cast<std::uint32_t>(getuid());
    logind.setSession("c2", session);
  }
  ~X11Reobservation() override {
    if (host) runTask(host->dispose());
  }

  // Waits (on real time) until the journal holds a row of `app` and type.
  RawActivityEvent waitForRow(const std::string& app, CollectorEventType type) {
    return runTask([](std::filesystem::path dir, std::string app, CollectorEventType type) -> Task<RawActivityEvent> {
      for (int i = 0; i < 400; ++i) {
        std::vector<RawActivityEvent> rows = rowsOf(dir, app, type);
        if (!rows.empty()) co_return rows.front();
        co_await sleepFor(50ms);
      }
      throw std::runtime_error("no " + app + " row was journaled");
    }(dir, app, type));
  }

  ScopedVariable sessionType{"XDG_SESSION_TYPE", "x11"};
  ScopedVariable sessionId{"XDG_SESSION_ID", "c2"};
  ScopedVariable waylandDisplay{"WAYLAND_DISPLAY", std::nullopt};
  test::PrivateSystemBus bus;
  test::FakeLogind logind{bus.address()};
  test::FakeEwmhWindowManager wm;
  test::TempDir temp;
  std::filesystem::path dir = temp.path() / "autotracking";
  std::shared_ptr<tracking::X11AppOnlyCaptureRuntimeHost> host;
};

TEST_F(X11Reobservation, FiveMinutesInOneWindowAreOneSuggestionAndASwitchStartsTheNext) {
  wm.addWindow(test::windowSpecFromArgument("XTerm:Long focus draft"));
  const std::uint32_t other = wm.addWindow(test::windowSpecFromArgument("Firefox:release notes"), false);
  // The precise preset, with its short-flip threshold lowered too so that
  // the few seconds after the switch are work of their own.
  Json json = reobservation_test::tuningWith(QuillvaneAutotrackingReviewPresetId::precise, 120s, 60s).toJson();
  json["shortForegroundFlipSeconds"] = 1;
  const QuillvaneAutotrackingTuning tuning = QuillvaneAutotrackingTuning::fromJson(json);
  host = tracking::X11AppOnlyCaptureRuntimeHost::create(
      [] { return true; },
      [this](Instant generatedAt, Instant expiresAt) {
        return tracking::testing_support::policyFor(dir, generatedAt, expiresAt);
      },
      dir / "capture-policy.json", dir,
      tracking::ForegroundReobservation::intervalForTrackerGap(tuning.trackerInactiveGapThreshold()));
  runTask(host->start());
  const Instant startedAt = SystemClock::instance().now();
  const RawActivityEvent focused = waitForRow("XTerm", CollectorEventType::focusChanged);

  runTask([]() -> Task<void> {
    for (int i = 0; i < 15; ++i) {
      co_await sleepFor(20s);
      co_await pressAKey();
    }
  }());
  wm.activate(other);
  const RawActivityEvent switched = waitForRow("Firefox", CollectorEventType::focusChanged);
  runTask(sleepFor(5s));
  runTask(host->stop());
  const Instant stoppedAt = SystemClock::instance().now();

  // Seen again every 30 s while in front, nothing idle in between.
  EXPECT_GE(rowsOf(dir, "XTerm", CollectorEventType::active).size(), 9u);
  EXPECT_TRUE(rowsOf(dir, "", CollectorEventType::idleStarted).empty());
  const std::vector<tracking::FinalTimeEntryDraft> drafts =
      reobservation_test::suggestedDrafts(dir, tuning, startedAt - 1min, stoppedAt + 1min, stoppedAt);
  ASSERT_EQ(drafts.size(), 2u) << ::testing::PrintToString(
      tracking::testing_support::describeRows(tracking::testing_support::journalRows(dir)));
  EXPECT_EQ(drafts[0].startAt, focused.observedAt);
  EXPECT_EQ(drafts[0].endAt, switched.observedAt);
  EXPECT_GE(drafts[0].durationSeconds, 300);
  EXPECT_EQ(drafts[0].description, "Review work in XTerm (app)");
  EXPECT_EQ(drafts[1].startAt, switched.observedAt);
  EXPECT_EQ(drafts[1].description, "Review work in Firefox (app)");
}

}  // namespace
}  // namespace qv::autotracking
