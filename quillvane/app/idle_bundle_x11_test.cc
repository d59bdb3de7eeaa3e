// What wakes the real bundle while a person leaves it alone: its main
// thread's wake-ups over ten seconds, counted from /proc, in the timeline a
// fresh profile opens on, in the list view a later start opens on, and with
// an Epoch running. Nothing but the minute's timers may wake an idle view;
// a running Epoch's seconds wake it once a second. Nothing talks to the
// bundle while it is counted: an accessibility call is a wake-up too.
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillvane/app/testing/bundle_driver.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::kLabel;
using test::kMenuItem;
using test::kPushButton;
using test::kText;
using test::kToggleButton;
using test::Node;
using test::runXdotool;

// The main thread's voluntary context switches so far: each is a sleep it
// woke from (a busy machine's preemptions are the involuntary ones).
std::int64_t mainThreadSwitches(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
  constexpr std::string_view kKey = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(kKey)) return std::stoll(line.substr(kKey.size()));
  }
  return 0;
}

// Once the start's own work has ended, and the caret of a focused input has
// stopped blinking (GTK blinks it for ten seconds after the focus or the last
// key): two seconds with at most one wake-up, waited for up to 40 s. A loop
// woken at the frame rate is never quiet, and the ten seconds that follow
// then say so.
void waitUntilQuiet(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::int64_t before = mainThreadSwitches(pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    if (mainThreadSwitches(pid) - before <= 1) return;
  }
}

// The main thread's wake-ups over ten seconds of being left alone.
std::int64_t wakeupsOverTenSeconds(pid_t pid) {
  waitUntilQuiet(pid);
  const std::int64_t before = mainThreadSwitches(pid);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  return mainThreadSwitches(pid) - before;
}

// The minute's timers (the day view's current-time line, the list's clocks)
// may fall into the ten seconds, and on a loaded machine each can cost a
// second switch (a wait on a lock a pool thread holds); anything at the frame
// rate would give hundreds.
constexpr std::int64_t kMinuteTimerWakeups = 2 * 2;

class IdleBundleTest : public ::testing::Test {
 protected:
  IdleBundleTest() {
    test::makeSocketsFolder(home_.path());
  }

  std::map<std::string, std::string> environment(const std::string& socket) const {
    return test::bundleEnvironment(home_.path(), socket);
  }

  // Started, past its first-start offers, with `shown` on screen.
  void open(Bundle& bundle, Accessibility& a11y, const std::string& socket, bool firstStart) {
    ASSERT_TRUE(test::waitForReadySnapshot(home_.path() / "sockets" / socket)) << bundle.output();
    ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
    if (firstStart) {
      ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
    } else {
      ASSERT_NO_FATAL_FAILURE(test::leaveCaptureSetUpForLater(a11y));
    }
  }

  // The journal, corrections and projection files of every profile.
  std::vector<std::string> captureStores() const {
    std::vector<std::string> found;
    const fs::path profiles = home_.path() / "home" / ".config" / "quillvane" / "profiles";
    if (!fs::exists(profiles)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(profiles)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("events.sqlite") || name.starts_with("corrections.sqlite") ||
          name.starts_with("projection.sqlite")) {
        found.push_back(entry.path().string());
      }
    }
    return found;
  }

  test::TempDir home_;
  test::X11Client x11_;
};

TEST_F(IdleBundleTest, NothingWakesAnIdleTimelineOrListAndARunningEpochWakesItEachSecond) {
  {
    Bundle bundle(environment("first.sock"));
    Accessibility a11y;
    ASSERT_NO_FATAL_FAILURE(open(bundle, a11y, "first.sock", true));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Refresh timeline")) << "no timeline in\n" << a11y.describe();
    ASSERT_TRUE(a11y.waitFor(test::kStatusBar, "Automatic tracking off")) << a11y.describe();
    EXPECT_LE(wakeupsOverTenSeconds(bundle.pid()), kMinuteTimerWakeups) << "the idle timeline woke its loop";
    // The day was loaded and refreshed with capture never on: no capture or
    // review store was made for it.
    EXPECT_EQ(captureStores(), std::vector<std::string>{});

    // The list is chosen in the settings sheet, and kept for the next start.
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kToggleButton, "View: Timeline"));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kMenuItem, "List"));
    ASSERT_TRUE(a11y.waitUntilGone(kPushButton, [](const std::string& text) { return text == "Refresh timeline"; }))
        << "the timeline stays after choosing List";
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
    ASSERT_TRUE(a11y.waitFor(kText, [](const std::string&) { return true; })) << a11y.describe();
    test::closeBundle(x11_, bundle);
  }

  // A start into the list builds the day view behind it too, unseen.
  Bundle bundle(environment("second.sock"));
  Accessibility a11y;
  ASSERT_NO_FATAL_FAILURE(open(bundle, a11y, "second.sock", false));
  std::optional<Node> input = a11y.waitFor(kText, [](const std::string&) { return true; });
  ASSERT_TRUE(input) << "the list view shows no title input in\n" << a11y.describe();
  ASSERT_TRUE(a11y.waitFor(test::kStatusBar, "Automatic tracking off")) << a11y.describe();
  EXPECT_LE(wakeupsOverTenSeconds(bundle.pid()), kMinuteTimerWakeups) << "the idle list woke its loop";

  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *input));
  ASSERT_TRUE(runXdotool({"type", "--delay", "20", "Read the review notes"}));
  ASSERT_TRUE(Accessibility::eventually([&] { return a11y.textOf(*input) == "Read the review notes"; }))
      << "the input holds \"" << a11y.textOf(*input) << "\"";
  ASSERT_TRUE(runXdotool({"key", "Return"}));
  ASSERT_TRUE(a11y.waitFor(kPushButton, "Stop tracking")) << "nothing runs in\n" << a11y.describe();
  // The caret blinks for ten seconds after the last key, as GTK's default
  // has it; the seconds that follow are the running Epoch's alone.
  std::this_thread::sleep_for(std::chrono::seconds(11));
  const std::int64_t before = mainThreadSwitches(bundle.pid());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const std::int64_t running = mainThreadSwitches(bundle.pid()) - before;
  std::printf("main-thread wake-ups over ten seconds with an Epoch running: %lld\n", static_cast<long long>(running));
  // Ten ticks of the running seconds, each a redraw and its accessibility
  // event; not the frame rate.
  EXPECT_GE(running, 8) << "a running Epoch's seconds do not move";
  EXPECT_LE(running, 60) << "a running Epoch woke the loop more than its seconds need";
  test::closeBundle(x11_, bundle);
}

}  // namespace
}  // namespace qv
