// The day timeline's bundle tests on a scripted morning: a fresh profile
// opened once, the morning written into its raw journal by the capture
// writer while the bundle is closed, then the bundle started again on it;
// with helpers that find blocks by their accessible names, turn the wheel
// until one shows and drag with the mouse.
#pragma once

#include <gio/gio.h>

#include <array>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/scripted_morning.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv::test {

// A POSIX zone of a whole-hour offset in which it is now between 11:00 and
// 12:59 local time.
inline std::string zoneNearNoon() {
  GDateTime* now = g_date_time_new_now_utc();
  const int hour = g_date_time_get_hour(now);
  g_date_time_unref(now);
  const int offset = 12 - hour;  // -11 .. +12
  if (offset == 0) return "UTC0";
  char text[32];
  // POSIX writes the offset west of Greenwich: UTC+5 is "<+05>-5".
  std::snprintf(text, sizeof text, "<%c%02d>%d", offset > 0 ? '+' : '-', offset > 0 ? offset : -offset, -offset);
  return text;
}

// A local wall-clock time of today, as seconds since the epoch.
inline std::int64_t todayAt(int hour, int minute) {
  GDateTime* now = g_date_time_new_now_local();
  GDateTime* at = g_date_time_new_local(g_date_time_get_year(now), g_date_time_get_month(now),
                                        g_date_time_get_day_of_month(now), hour, minute, 0);
  const std::int64_t seconds = g_date_time_to_unix(at);
  g_date_time_unref(at);
  g_date_time_unref(now);
  return seconds;
}

// "HH:MM" as the blocks write a local time.
inline std::string clockOf(std::int64_t seconds) {
  GDateTime* at = g_date_time_new_from_unix_local(seconds);
  gchar* text = g_date_time_format(at, "%H:%M");
  std::string out = text;
  g_free(text);
  g_date_time_unref(at);
  return out;
}

// "HH:MM (UTC+hh:mm)" as a block's accessible name writes a local time.
inline std::string localClockOf(std::int64_t seconds) {
  GDateTime* at = g_date_time_new_from_unix_local(seconds);
  gchar* text = g_date_time_format(at, "%H:%M (UTC%:z)");
  std::string out = text;
  g_free(text);
  g_date_time_unref(at);
  return out;
}

inline std::int64_t morningAt(int minutes) { return todayAt(kMorningHour, kMorningMinute) + minutes * 60; }

inline std::string morningScript() { return qv::test::morningScript(morningAt); }

inline std::function<bool(const std::string&)> startsWith(const std::string& prefix) {
  return [prefix](const std::string& text) { return text.starts_with(prefix); };
}

class TimelineMorningBundle : public ::testing::Test {
 protected:
  TimelineMorningBundle() {
    fs::create_directories(home_.path() / "sockets");
    fs::permissions(home_.path() / "sockets", fs::perms::owner_all, fs::perm_options::replace);
  }

  // The test and its bundles run in a zone where it is near noon: the
  // morning is over and the day does not end during the test, at any hour.
  void SetUp() override {
    if (const char* zone = std::getenv("TZ")) previous_zone_ = zone;
    setenv("TZ", zoneNearNoon().c_str(), 1);
  }
  void TearDown() override {
    if (previous_zone_) {
      setenv("TZ", previous_zone_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

  std::map<std::string, std::string> environment(const std::string& socket) const {
    return bundleEnvironment(home_.path(), socket);
  }

  // Starts the bundle and waits until it answers; the profile's directory.
  fs::path open(Bundle& bundle, const std::string& socket) {
    EXPECT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
    EXPECT_TRUE(waitForReadySnapshot(home_.path() / "sockets" / socket)) << bundle.output();
    const nlohmann::json state = nlohmann::json::parse(inspect(home_.path() / "sockets" / socket));
    database_ = state["paths"]["database"].get<std::string>();
    return database_.parent_path();
  }

  void close(Bundle& bundle) { closeBundle(x11_, bundle); }

  // A fresh profile opened once (its timeline an empty working day), then
  // the morning (or another capture_sim script) written into its raw journal.
  void prepareProfileWithMorning(const std::string& morning = morningScript()) {
    {
      Bundle bundle(environment("fresh.sock"));
      profile_ = open(bundle, "fresh.sock");
      Accessibility a11y;
      ASSERT_TRUE(a11y.attach(bundle.pid()));
      ASSERT_NO_FATAL_FAILURE(leaveFirstStartOffersForLater(a11y));
      ASSERT_TRUE(a11y.waitFor(kPushButton, "Refresh timeline")) << "no timeline in\n" << a11y.describe();
      EXPECT_FALSE(a11y.find(kPushButton, startsWith("Suggestion, "))) << "a fresh profile suggests nothing";
      EXPECT_TRUE(a11y.waitFor(kLabel, "This day has no captured work yet. Drag across the time axis to create the first entry."))
          << a11y.describe();
      close(bundle);
    }
    const fs::path script = home_.path() / "morning.jsonl";
    std::ofstream(script) << morning;
    ProcessSpec spec{(qv::testing::buildDirectory() / "tools" / "capture_sim").string(), "--dir",
                     (profile_ / "autotracking").string(), "--script", script.string()};
    spec.standardError = ErrorStream::kPipe;
    spec.timeout = std::chrono::seconds(120);
    const ProcessResult result = runTask(runProcess(std::move(spec)));
    ASSERT_TRUE(result.exit.succeeded()) << result.standardOutput << result.standardError;
  }

  // Starts the bundle on the prepared profile and waits for the morning;
  // with a `width`, the window is first made that wide, as a person drags it
  // wider for a strip beside the inspector.
  void openMorning(Bundle& bundle, const std::string& socket, Accessibility& a11y, int width = 0) {
    open(bundle, socket);
    ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
    // The fresh start above skipped the timeline's walkthrough.
    ASSERT_NO_FATAL_FAILURE(leaveCaptureSetUpForLater(a11y));
    window_ = x11_.waitForWindow(bundle.pid());
    ASSERT_NE(window_, static_cast<Window>(None));
    if (width > 0) {
      ASSERT_TRUE(runXdotool({"windowsize", std::to_string(window_), std::to_string(width), "720"}));
      ASSERT_TRUE(Accessibility::eventually([&] { return x11_.geometryOf(window_)[2] == width; }))
          << "the window stayed " << x11_.geometryOf(window_)[2] << " wide";
      // No window manager runs here to keep a widened window on the screen:
      // it goes to the screen's corner, as a person's would stay reachable,
      // so nothing at its right end lies beyond the screen's edge (where the
      // pointer stops and presses whatever is there).
      ASSERT_TRUE(runXdotool({"windowmove", std::to_string(window_), "0", "0"}));
      ASSERT_TRUE(Accessibility::eventually([&] {
        const std::array<int, 4> at = x11_.geometryOf(window_);
        return at[0] == 0 && at[1] == 0;
      })) << "the window stayed at " << x11_.geometryOf(window_)[0] << ", " << x11_.geometryOf(window_)[1];
    }
    ASSERT_TRUE(runXdotool({"windowfocus", "--sync", std::to_string(window_)}));
    ASSERT_TRUE(a11y.waitFor(kPushButton, startsWith("Suggestion, "))) << a11y.describe() << bundle.output();
  }

  // "Suggestion, <title>, identity <key>, 02:10 (UTC+01:00) to 03:00
  // (UTC+01:00)" and the like, running or not.
  static std::function<bool(const std::string&)> blockAt(const std::string& kind, std::int64_t start,
                                                         std::int64_t end) {
    const std::string times = ", " + localClockOf(start) + " to " + localClockOf(end);
    return [kind, times](const std::string& name) {
      return name.starts_with(kind + ", ") && (name.ends_with(times) || name.ends_with(times + ", updates live"));
    };
  }

  // Turns the wheel over the strip until the block shows whole inside the
  // strip's visible part (below its 30-pixel header).
  std::optional<Node> wheelToBlock(Accessibility& a11y, const NodeMatcher& matches,
                                   int roomAbove = 0, unsigned role = kPushButton) {
    // The strip lies between its header's refresh button and its zoom band.
    std::optional<Node> refresh = a11y.find(kPushButton, [](const std::string& n) { return n == "Refresh timeline"; });
    std::optional<Node> zoom = a11y.find(kPushButton, [](const std::string& n) { return n == "Zoom out timeline"; });
    if (!refresh || !zoom) return std::nullopt;
    const std::optional<std::array<int, 4>> header = a11y.extents(*refresh);
    const std::optional<std::array<int, 4>> band = a11y.extents(*zoom);
    if (!header || !band) return std::nullopt;
    const int top = (*header)[1] + (*header)[3] + 8 + roomAbove;
    const int bottom = (*band)[1] - 8;
    for (int turn = 0; turn < 40; ++turn) {
      std::optional<Node> block = a11y.find(role, matches);
      std::optional<std::array<int, 4>> box = block ? a11y.extents(*block) : std::nullopt;
      if (box && (*box)[1] >= top && (*box)[1] + (*box)[3] <= bottom) return block;
      const char* wheel = !box || (*box)[1] < top ? "4" : "5";
      if (!movePointer((*header)[0] - 60, (top + bottom) / 2)) return std::nullopt;
      if (!runXdotool({"click", "--repeat", "2", "--delay", "40", wheel})) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return std::nullopt;
  }

  // Where the object lies once it holds still.
  std::array<int, 4> boxOf(Accessibility& a11y, const Node& node) {
    std::optional<std::array<int, 4>> box = test::settledExtents(a11y, node);
    EXPECT_TRUE(box) << a11y.lastError();
    return box.value_or(std::array<int, 4>{0, 0, 0, 0});
  }

  // A mouse drag from one screen point to another, in small steps.
  static void dragWithMouse(int x, int fromY, int toY) {
    ASSERT_TRUE(movePointer(x, fromY));
    ASSERT_TRUE(runXdotool({"mousedown", "1"}));
    const int steps = 6;
    for (int i = 1; i <= steps; ++i) {
      ASSERT_TRUE(runXdotool({"mousemove", std::to_string(x), std::to_string(fromY + (toY - fromY) * i / steps)}));
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ASSERT_TRUE(runXdotool({"mouseup", "1"}));
  }

  // Drags over the free time between the second and third suggestion and
  // creates an entry titled `title` there.
  void createEntryBetweenSuggestions(Accessibility& a11y, const std::string& title) {
    // The 05:30 suggestion in view with the 04:30 one above it.
    std::optional<Node> third =
        wheelToBlock(a11y, blockAt("Suggestion", morningAt(240), morningAt(240) + 1), 120);
    ASSERT_TRUE(third) << "the 05:30 suggestion never showed in\n" << a11y.describe();
    std::optional<Node> second = a11y.find(kPushButton, blockAt("Suggestion", morningAt(180), morningAt(200)));
    ASSERT_TRUE(second) << a11y.describe();
    const std::array<int, 4> upper = boxOf(a11y, *second);
    const std::array<int, 4> lower = boxOf(a11y, *third);
    ASSERT_GT(lower[1] - (upper[1] + upper[3]), 40) << "40 free minutes lie between them";
    ASSERT_NO_FATAL_FAILURE(
        dragWithMouse(upper[0] + upper[2] / 2, upper[1] + upper[3] + 8, lower[1] - 8));

    std::optional<Node> field = a11y.waitFor(kText, "Title");
    ASSERT_TRUE(field) << "the drag opened no editor in\n" << a11y.describe();
    ASSERT_TRUE(a11y.waitFor(kLabel, "New entry"));
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, *field));
    ASSERT_TRUE(runXdotool({"type", "--delay", "20", title}));
    ASSERT_TRUE(Accessibility::eventually([&] { return a11y.textOf(*field) == title; }))
        << "the title field holds \"" << a11y.textOf(*field) << "\"";
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Create"));
  }

  test::TempDir home_;
  X11Client x11_;
  fs::path profile_;
  fs::path database_;
  Window window_ = None;
  std::optional<std::string> previous_zone_;
};

}  // namespace qv::test
