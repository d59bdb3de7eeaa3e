// The timeline's side panel in the real bundle, driven with the pointer and
// the keyboard (xdotool on the real window): a range swept over two
// captured suggestions opens the new-entry editor with both as drafts to
// copy, choosing one copies its title and Create makes the entry; the
// inspector hidden from the divider comes back with a click on a block; the
// divider's handle dragged far right leaves the narrowest inspector. The
// profile's raw journal holds the scripted morning, written while the bundle
// is closed; the bundle runs in a zone where it is near noon, so the
// morning is over.
#include <gio/gio.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::inspect;
using test::kLabel;
using test::kMenuItem;
using test::kMorningHour;
using test::kMorningMinute;
using test::kPushButton;
using test::kText;
using test::movePointer;
using test::Node;
using test::runXdotool;
using test::waitForReadySnapshot;
using test::X11Client;

constexpr unsigned kComboBox = 11;
constexpr unsigned kSeparator = 50;
// Wide enough that the strip beside the inspector shows whole blocks.
constexpr int kWindowWidth = 1000;

// A POSIX zone of a whole-hour offset in which it is now between 11:00 and
// 12:59 local time.
std::string zoneNearNoon() {
  GDateTime* now = g_date_time_new_now_utc();
  const int hour = g_date_time_get_hour(now);
  g_date_time_unref(now);
  const int offset = 12 - hour;
  if (offset == 0) return "UTC0";
  char text[32];
  std::snprintf(text, sizeof text, "<%c%02d>%d", offset > 0 ? '+' : '-', offset > 0 ? offset : -offset, -offset);
  return text;
}

std::function<bool(const std::string&)> startsWith(const std::string& prefix) {
  return [prefix](const std::string& text) { return text.starts_with(prefix); };
}
std::function<bool(const std::string&)> is(const std::string& wanted) {
  return [wanted](const std::string& text) { return text == wanted; };
}

class TimelineSidePanelBundle : public ::testing::Test {
 protected:
  TimelineSidePanelBundle() : zone_(zoneNearNoon()), tz_(g_time_zone_new_identifier(zone_.c_str())) {
    fs::create_directories(home_.path() / "sockets");
    fs::permissions(home_.path() / "sockets", fs::perms::owner_all, fs::perm_options::replace);
  }
  ~TimelineSidePanelBundle() override {
    if (tz_ != nullptr) g_time_zone_unref(tz_);
  }

  void SetUp() override { ASSERT_NE(tz_, nullptr) << zone_; }

  std::int64_t morningAt(int minutes) const {
    GDateTime* now = g_date_time_new_now(tz_);
    GDateTime* at = g_date_time_new(tz_, g_date_time_get_year(now), g_date_time_get_month(now),
                                    g_date_time_get_day_of_month(now), kMorningHour, kMorningMinute, 0);
    const std::int64_t seconds = g_date_time_to_unix(at);
    g_date_time_unref(at);
    g_date_time_unref(now);
    return seconds + minutes * 60;
  }
  std::string clockOf(std::int64_t seconds) const {
    GDateTime* utc = g_date_time_new_from_unix_utc(seconds);
    GDateTime* at = g_date_time_to_timezone(utc, tz_);
    gchar* text = g_date_time_format(at, "%H:%M");
    std::string out = text;
    g_free(text);
    g_date_time_unref(at);
    g_date_time_unref(utc);
    return out;
  }
  std::function<bool(const std::string&)> blockAt(std::int64_t start, std::int64_t end) const {
    const std::string times = ", " + clockOf(start) + " to " + clockOf(end);
    return [times](const std::string& name) {
      return name.starts_with("Suggestion: ") && (name.ends_with(times) || name.ends_with(times + ", selected"));
    };
  }

  std::map<std::string, std::string> environment(const std::string& socket) const {
    std::map<std::string, std::string> values = test::bundleEnvironment(home_.path(), socket);
    values["TZ"] = zone_;
    return values;
  }

  fs::path open(Bundle& bundle, const std::string& socket) {
    EXPECT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
    EXPECT_TRUE(waitForReadySnapshot(home_.path() / "sockets" / socket)) << bundle.output();
    const nlohmann::json state = nlohmann::json::parse(inspect(home_.path() / "sockets" / socket));
    return fs::path(state["paths"]["database"].get<std::string>()).parent_path();
  }

  // A fresh profile opened once, then the morning written into its raw journal.
  void prepareProfileWithMorning() {
    {
      Bundle bundle(environment("fresh.sock"));
      profile_ = open(bundle, "fresh.sock");
      Accessibility a11y;
      ASSERT_TRUE(a11y.attach(bundle.pid()));
      ASSERT_TRUE(a11y.waitFor(kPushButton, "Refresh timeline")) << "no timeline in\n" << a11y.describe();
      test::closeBundle(x11_, bundle);
    }
    const fs::path script = home_.path() / "morning.jsonl";
    std::ofstream(script) << test::morningScript([this](int minutes) { return morningAt(minutes); });
    ProcessSpec spec{(qv::testing::buildDirectory() / "tools" / "capture_sim").string(), "--dir",
                     (profile_ / "autotracking").string(), "--script", script.string()};
    spec.standardError = ErrorStream::kPipe;
    spec.timeout = std::chrono::seconds(120);
    const ProcessResult result = runTask(runProcess(std::move(spec)));
    ASSERT_TRUE(result.exit.succeeded()) << result.standardOutput << result.standardError;
  }

  // Opens the bundle, widens its window and waits for the morning.
  void openMorning(Bundle& bundle, const std::string& socket, Accessibility& a11y) {
    open(bundle, socket);
    ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
    window_ = x11_.waitForWindow(bundle.pid());
    ASSERT_NE(window_, static_cast<Window>(None));
    ASSERT_TRUE(runXdotool({"windowsize", "--sync", std::to_string(window_), std::to_string(kWindowWidth), "720"}));
    ASSERT_TRUE(runXdotool({"windowfocus", "--sync", std::to_string(window_)}));
    ASSERT_TRUE(Accessibility::eventually([&] { return x11_.geometryOf(window_)[2] == kWindowWidth; }));
    ASSERT_TRUE(a11y.waitFor(kPushButton, startsWith("Suggestion: "))) << a11y.describe() << bundle.output();
  }

  std::array<int, 4> boxOf(Accessibility& a11y, const Node& node) {
    std::optional<std::array<int, 4>> box = a11y.extents(node);
    EXPECT_TRUE(box) << a11y.lastError();
    return box.value_or(std::array<int, 4>{0, 0, 0, 0});
  }

  // Turns the wheel over the strip until every block `matches` names shows
  // whole between the strip's header and its zoom band.
  std::optional<Node> wheelToBlock(Accessibility& a11y, const std::function<bool(const std::string&)>& matches) {
    std::optional<Node> refresh = a11y.find(kPushButton, is("Refresh timeline"));
    std::optional<Node> zoom = a11y.find(kPushButton, is("Zoom out timeline"));
    if (!refresh || !zoom) return std::nullopt;
    const std::array<int, 4> header = boxOf(a11y, *refresh);
    const std::array<int, 4> band = boxOf(a11y, *zoom);
    const int top = header[1] + header[3] + 8;
    const int bottom = band[1] - 8;
    for (int turn = 0; turn < 40; ++turn) {
      std::optional<Node> block = a11y.find(kPushButton, matches);
      std::optional<std::array<int, 4>> box = block ? a11y.extents(*block) : std::nullopt;
      if (box && (*box)[1] >= top && (*box)[1] + (*box)[3] <= bottom) return block;
      const char* wheel = !box || (*box)[1] < top ? "4" : "5";
      if (!movePointer(header[0] - 60, (top + bottom) / 2)) return std::nullopt;
      if (!runXdotool({"click", "--repeat", "2", "--delay", "40", wheel})) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return std::nullopt;
  }

  static void dragWithMouse(int fromX, int fromY, int toX, int toY) {
    ASSERT_TRUE(movePointer(fromX, fromY));
    ASSERT_TRUE(runXdotool({"mousedown", "1"}));
    const int steps = 8;
    for (int i = 1; i <= steps; ++i) {
      ASSERT_TRUE(runXdotool({"mousemove", std::to_string(fromX + (toX - fromX) * i / steps),
                              std::to_string(fromY + (toY - fromY) * i / steps)}));
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ASSERT_TRUE(runXdotool({"mouseup", "1"}));
  }

  std::string zone_;
  GTimeZone* tz_;
  test::TempDir home_;
  X11Client x11_;
  fs::path profile_;
  Window window_ = None;
};

TEST_F(TimelineSidePanelBundle, ASweptRangeCopiesADraftAndTheInspectorHidesShowsAndResizes) {
  ASSERT_NO_FATAL_FAILURE(prepareProfileWithMorning());
  Bundle bundle(environment("panel.sock"));
  Accessibility a11y;
  ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "panel.sock", a11y));

  // The time between the two browser suggestions drawn at its length.
  const auto first = blockAt(morningAt(40), morningAt(90));
  const auto second = blockAt(morningAt(180), morningAt(200));
  std::optional<Node> expand = a11y.waitFor(kPushButton, [](const std::string& name) {
    return name.starts_with("Expand ") && name.ends_with(", 1h 30m");
  });
  ASSERT_TRUE(expand) << "no compressed 03:00-04:30 gap in\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *expand));
  ASSERT_TRUE(a11y.waitUntilGone(kPushButton, [](const std::string& name) {
    return name.starts_with("Expand ") && name.ends_with(", 1h 30m");
  }));

  // A sweep from the free time after 04:50 up into the 02:10 suggestion.
  std::optional<Node> upper = wheelToBlock(a11y, first);
  ASSERT_TRUE(upper) << a11y.describe();
  std::optional<Node> lower = a11y.find(kPushButton, second);
  ASSERT_TRUE(lower) << a11y.describe();
  const std::array<int, 4> top = boxOf(a11y, *upper);
  const std::array<int, 4> bottom = boxOf(a11y, *lower);
  ASSERT_NO_FATAL_FAILURE(dragWithMouse(bottom[0] + bottom[2] / 2, bottom[1] + bottom[3] + 8, top[0] + top[2] / 2,
                                        top[1] + top[3] / 2));

  std::optional<Node> chooser = a11y.waitFor(kComboBox, "Use details from a captured draft (optional)");
  ASSERT_TRUE(chooser) << "the sweep opened no editor with drafts in\n" << a11y.describe();
  EXPECT_TRUE(a11y.find(kLabel, is("New entry"))) << a11y.describe();
  EXPECT_TRUE(a11y.find(kLabel, is("All 2 covered drafts remain represented in the created entry.")))
      << a11y.describe();

  // The 04:30 draft's title, as its block names it.
  const std::string blockName = lower->name;
  const std::string title = blockName.substr(12, blockName.rfind(", ") - 12);
  std::optional<Node> field = a11y.find(kText, is("Title"));
  ASSERT_TRUE(field) << a11y.describe();
  EXPECT_EQ(a11y.textOf(*field), "");
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *chooser));
  const std::string item = clockOf(morningAt(180)) + " (";
  std::optional<Node> draft = a11y.waitFor(kMenuItem, [&](const std::string& name) {
    return name.starts_with(item) && name.ends_with(" · " + title);
  });
  ASSERT_TRUE(draft) << "the chooser lists no 04:30 draft in\n" << a11y.describe();
  EXPECT_TRUE(a11y.find(kMenuItem, is("None \u2014 enter details manually"))) << a11y.describe();
  EXPECT_TRUE(a11y.find(kMenuItem, startsWith(clockOf(morningAt(40)) + " ("))) << "the 02:10 draft is not listed";
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *draft));
  ASSERT_TRUE(Accessibility::eventually([&] { return a11y.textOf(*field) == title; }))
      << "the title field holds \"" << a11y.textOf(*field) << "\", not \"" << title << "\"";

  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Create"));
  EXPECT_TRUE(a11y.waitFor(kLabel, "Time entry created")) << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(kPushButton, startsWith("Epoch: " + title + ", "))) << a11y.describe();
  EXPECT_TRUE(a11y.waitUntilGone(kComboBox, is("Use details from a captured draft (optional)")));

  // The hide control shows once the pointer rests on the divider.
  std::optional<Node> handle = a11y.waitFor(kSeparator, "Resize inspector");
  ASSERT_TRUE(handle) << a11y.describe();
  const std::array<int, 4> divider = boxOf(a11y, *handle);
  ASSERT_TRUE(movePointer(divider[0] + divider[2] / 2, divider[1] + 300));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Hide inspector"));
  ASSERT_TRUE(a11y.waitFor(kPushButton, "Show inspector")) << "the inspector did not hide in\n" << a11y.describe();
  EXPECT_FALSE(a11y.find(kPushButton, is("Hide inspector")));

  // A click on a block brings it back.
  std::optional<Node> block = wheelToBlock(a11y, startsWith("Epoch: " + title + ", "));
  ASSERT_TRUE(block) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *block));
  EXPECT_TRUE(a11y.waitUntilGone(kPushButton, is("Show inspector"))) << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(kPushButton, "Hide inspector")) << a11y.describe();

  // The handle dragged far right stops at a 320-pixel inspector.
  handle = a11y.waitFor(kSeparator, "Resize inspector");
  ASSERT_TRUE(handle);
  const std::array<int, 4> grip = boxOf(a11y, *handle);
  const std::array<int, 4> window = x11_.geometryOf(window_);
  ASSERT_NO_FATAL_FAILURE(dragWithMouse(grip[0] + grip[2] / 2, grip[1] + 300, window[0] + window[2] - 5,
                                        grip[1] + 300));
  std::optional<Node> hide;
  ASSERT_TRUE(Accessibility::eventually([&] {
    hide = a11y.find(kPushButton, is("Hide inspector"));
    if (!hide) return false;
    // The hide control sits 4 px right of the divider; the inspector runs
    // from the divider's right to the window's right edge.
    const std::array<int, 4> box = boxOf(a11y, *hide);
    return window[0] + window[2] - (box[0] - 4 + 1) == 320;
  })) << "the hide control is at " << (hide ? boxOf(a11y, *hide)[0] : -1) << " in a window from " << window[0]
      << " " << window[2] << " wide";
  test::closeBundle(x11_, bundle);
}

}  // namespace
}  // namespace qv
