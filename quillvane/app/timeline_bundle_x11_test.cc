// The day timeline in the real bundle, as a person meets it: a fresh local
// profile, capture off, whose raw journal holds a scripted morning of
// today (written by the capture writer, the capture_sim child, while the
// bundle is closed). Everything is done with the pointer and the keyboard
// through XTest (xdotool); the widgets are found on the accessibility bus.
#include <gio/gio.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process/run_process.h"
#include "base/async/run.h"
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
using test::isoUtc;
using test::kMorning;
using test::kMorningHour;
using test::kMorningMinute;
using test::kLabel;
using test::kPushButton;
using test::kText;
using test::movePointer;
using test::Node;
using test::runXdotool;
using test::waitForReadySnapshot;
using test::X11Client;

constexpr unsigned kDrawingArea = 18;
constexpr unsigned kRadioButton = 44;

// A local wall-clock time of today, as seconds since the epoch.
std::int64_t todayAt(int hour, int minute) {
  GDateTime* now = g_date_time_new_now_local();
  GDateTime* at = g_date_time_new_local(g_date_time_get_year(now), g_date_time_get_month(now),
                                        g_date_time_get_day_of_month(now), hour, minute, 0);
  const std::int64_t seconds = g_date_time_to_unix(at);
  g_date_time_unref(at);
  g_date_time_unref(now);
  return seconds;
}

// "HH:MM" as the blocks write a local time.
std::string clockOf(std::int64_t seconds) {
  GDateTime* at = g_date_time_new_from_unix_local(seconds);
  gchar* text = g_date_time_format(at, "%H:%M");
  std::string out = text;
  g_free(text);
  g_date_time_unref(at);
  return out;
}

std::int64_t morningAt(int minutes) { return todayAt(kMorningHour, kMorningMinute) + minutes * 60; }

std::string morningScript() { return test::morningScript(morningAt); }

struct LiveEpoch {
  std::string title;
  bool deleted = false;
};

std::vector<LiveEpoch> epochRows(const fs::path& database) {
  std::vector<LiveEpoch> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT title, coalesce(is_deleted, 0) FROM epochs", -1, &statement, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      rows.push_back({text ? reinterpret_cast<const char*>(text) : "", sqlite3_column_int(statement, 1) != 0});
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

std::function<bool(const std::string&)> startsWith(const std::string& prefix) {
  return [prefix](const std::string& text) { return text.starts_with(prefix); };
}

class TimelineBundle : public ::testing::Test {
 protected:
  TimelineBundle() {
    fs::create_directories(home_.path() / "sockets");
    fs::permissions(home_.path() / "sockets", fs::perms::owner_all, fs::perm_options::replace);
  }

  void SetUp() override {
    GDateTime* now = g_date_time_new_now_local();
    const int hour = g_date_time_get_hour(now);
    const int minute = g_date_time_get_minute(now);
    g_date_time_unref(now);
    // The morning must be over, and the day must not end during the test.
    if (hour < 6 || (hour == 23 && minute >= 40)) GTEST_SKIP() << "the scripted morning is not over yet today";
  }

  std::map<std::string, std::string> environment(const std::string& socket) const {
    return test::bundleEnvironment(home_.path(), socket);
  }

  // Starts the bundle and waits until it answers; the profile's directory.
  fs::path open(Bundle& bundle, const std::string& socket) {
    EXPECT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
    EXPECT_TRUE(waitForReadySnapshot(home_.path() / "sockets" / socket)) << bundle.output();
    const nlohmann::json state = nlohmann::json::parse(inspect(home_.path() / "sockets" / socket));
    database_ = state["paths"]["database"].get<std::string>();
    return database_.parent_path();
  }

  void close(Bundle& bundle) { test::closeBundle(x11_, bundle); }

  // A fresh profile opened once (its timeline an empty working day), then
  // the morning written into its raw journal.
  void prepareProfileWithMorning() {
    {
      Bundle bundle(environment("fresh.sock"));
      profile_ = open(bundle, "fresh.sock");
      Accessibility a11y;
      ASSERT_TRUE(a11y.attach(bundle.pid()));
      ASSERT_TRUE(a11y.waitFor(kPushButton, "Refresh timeline")) << "no timeline in\n" << a11y.describe();
      EXPECT_FALSE(a11y.find(kPushButton, startsWith("Suggestion: "))) << "a fresh profile suggests nothing";
      EXPECT_TRUE(a11y.waitFor(kLabel, "Nothing selected")) << a11y.describe();
      close(bundle);
    }
    const fs::path script = home_.path() / "morning.jsonl";
    std::ofstream(script) << morningScript();
    ProcessSpec spec{(qv::testing::buildDirectory() / "tools" / "capture_sim").string(), "--dir",
                     (profile_ / "autotracking").string(), "--script", script.string()};
    spec.standardError = ErrorStream::kPipe;
    spec.timeout = std::chrono::seconds(120);
    const ProcessResult result = runTask(runProcess(std::move(spec)));
    ASSERT_TRUE(result.exit.succeeded()) << result.standardOutput << result.standardError;
  }

  // Starts the bundle on the prepared profile and waits for the morning.
  void openMorning(Bundle& bundle, const std::string& socket, Accessibility& a11y) {
    open(bundle, socket);
    ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
    window_ = x11_.waitForWindow(bundle.pid());
    ASSERT_NE(window_, static_cast<Window>(None));
    ASSERT_TRUE(runXdotool({"windowfocus", "--sync", std::to_string(window_)}));
    ASSERT_TRUE(a11y.waitFor(kPushButton, startsWith("Suggestion: "))) << a11y.describe() << bundle.output();
  }

  // "Suggestion: <title>, 02:10 to 03:00" and the like.
  static std::function<bool(const std::string&)> blockAt(const std::string& kind, std::int64_t start,
                                                         std::int64_t end) {
    const std::string times = ", " + clockOf(start) + " to " + clockOf(end);
    return [kind, times](const std::string& name) {
      return name.starts_with(kind + ": ") && (name.ends_with(times) || name.ends_with(times + ", selected"));
    };
  }

  // Turns the wheel over the strip until the block shows whole inside the
  // strip's visible part (below its 30-pixel header).
  std::optional<Node> wheelToBlock(Accessibility& a11y, const std::function<bool(const std::string&)>& matches,
                                   int roomAbove = 0) {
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
      std::optional<Node> block = a11y.find(kPushButton, matches);
      std::optional<std::array<int, 4>> box = block ? a11y.extents(*block) : std::nullopt;
      if (box && (*box)[1] >= top && (*box)[1] + (*box)[3] <= bottom) return block;
      const char* wheel = !box || (*box)[1] < top ? "4" : "5";
      if (!movePointer((*header)[0] - 60, (top + bottom) / 2)) return std::nullopt;
      if (!runXdotool({"click", "--repeat", "2", "--delay", "40", wheel})) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return std::nullopt;
  }

  std::array<int, 4> boxOf(Accessibility& a11y, const Node& node) {
    std::optional<std::array<int, 4>> box = a11y.extents(node);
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
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *field));
    ASSERT_TRUE(runXdotool({"type", "--delay", "20", title}));
    ASSERT_TRUE(Accessibility::eventually([&] { return a11y.textOf(*field) == title; }))
        << "the title field holds \"" << a11y.textOf(*field) << "\"";
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Create"));
  }

  test::TempDir home_;
  X11Client x11_;
  fs::path profile_;
  fs::path database_;
  Window window_ = None;
};

TEST_F(TimelineBundle, AScriptedMorningIsReviewedCreatedIntoDismissedAndZoomedByPointerAndKeys) {
  ASSERT_NO_FATAL_FAILURE(prepareProfileWithMorning());
  Bundle bundle(environment("morning.sock"));
  Accessibility a11y;
  ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "morning.sock", a11y));

  // The suggestions, the night before them as one compressed gap, the now line.
  EXPECT_TRUE(a11y.waitFor(kPushButton, blockAt("Suggestion", morningAt(40), morningAt(90)))) << a11y.describe();
  EXPECT_TRUE(a11y.find(kPushButton, blockAt("Suggestion", morningAt(180), morningAt(200)))) << a11y.describe();
  EXPECT_TRUE(a11y.find(kPushButton, blockAt("Suggestion", morningAt(240), morningAt(240) + 1))) << a11y.describe();
  EXPECT_TRUE(a11y.find(kPushButton, [](const std::string& name) {
    return name.starts_with("Expand ") && name.ends_with(", 2h 10m");
  })) << "the night from midnight to 02:10 is not one compressed gap in\n" << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(kDrawingArea, "Current time")) << "no current-time line in\n" << a11y.describe();

  // A drag over free time opens the editor; Create adds the Epoch; Undo takes it away.
  const std::string title = "Write the release summary";
  ASSERT_NO_FATAL_FAILURE(createEntryBetweenSuggestions(a11y, title));
  EXPECT_TRUE(a11y.waitFor(kLabel, "Time entry created")) << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(kPushButton, startsWith("Epoch: " + title + ", "))) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Undo"));
  EXPECT_TRUE(a11y.waitUntilGone(kPushButton, startsWith("Epoch: " + title))) << a11y.describe();
  EXPECT_TRUE(Accessibility::eventually([&] {
    for (const LiveEpoch& row : epochRows(database_)) {
      if (row.title == title && !row.deleted) return false;
    }
    return true;
  })) << "the undone entry is still stored";

  // Dismiss a suggestion from the inspector, then Undo brings it back.
  const auto first = blockAt("Suggestion", morningAt(40), morningAt(90));
  std::optional<Node> block = wheelToBlock(a11y, first);
  ASSERT_TRUE(block) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *block));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Dismiss"));
  EXPECT_TRUE(a11y.waitFor(kLabel, "Suggestion dismissed \u00b7 50m")) << a11y.describe();
  EXPECT_TRUE(a11y.waitUntilGone(kPushButton, first)) << "the dismissed suggestion stays";
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Undo"));
  EXPECT_TRUE(a11y.waitFor(kPushButton, first)) << "Undo did not bring the suggestion back in\n" << a11y.describe();

  // Control + wheel up over the strip zooms in one level.
  block = wheelToBlock(a11y, first);
  ASSERT_TRUE(block);
  const std::array<int, 4> box = boxOf(a11y, *block);
  ASSERT_TRUE(movePointer(box[0] + box[2] / 2, box[1] + box[3] + 4));
  ASSERT_TRUE(runXdotool({"keydown", "ctrl"}));
  ASSERT_TRUE(runXdotool({"click", "4"}));
  ASSERT_TRUE(runXdotool({"keyup", "ctrl"}));
  EXPECT_TRUE(a11y.waitFor(kLabel, "Current timeline zoom: 125 percent")) << a11y.describe();
  ASSERT_TRUE(runXdotool({"keydown", "ctrl"}));
  ASSERT_TRUE(runXdotool({"click", "5"}));
  ASSERT_TRUE(runXdotool({"click", "5"}));
  ASSERT_TRUE(runXdotool({"keyup", "ctrl"}));
  EXPECT_TRUE(a11y.waitFor(kLabel, "Current timeline zoom: 78 percent")) << a11y.describe();
  close(bundle);
}

TEST_F(TimelineBundle, ACreatedEntryOutlivesChoosingFlowAndARestart) {
  ASSERT_NO_FATAL_FAILURE(prepareProfileWithMorning());
  const std::string title = "Plan the next release";
  {
    Bundle bundle(environment("flow.sock"));
    Accessibility a11y;
    ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "flow.sock", a11y));

    ASSERT_NO_FATAL_FAILURE(createEntryBetweenSuggestions(a11y, title));
    EXPECT_TRUE(a11y.waitFor(kPushButton, startsWith("Epoch: " + title + ", "))) << a11y.describe();

    // The preset picker's menu, then "Flow": the timeline says it updates.
    std::optional<Node> picker;
    ASSERT_TRUE(Accessibility::eventually([&] {
      for (const Node& node : a11y.read()) {
        if (node.name == "Review preset: Balanced") picker = node;
      }
      return picker.has_value();
    })) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *picker));
    std::optional<Node> flow = a11y.waitFor(kRadioButton, startsWith("Flow. "));
    ASSERT_TRUE(flow) << "the picker's menu shows no Flow in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *flow));
    bool updating = false;
    const bool changed = Accessibility::eventually([&] {
      for (const Node& node : a11y.read()) {
        if (node.name == "Updating timeline") updating = true;
        if (node.name == "Review preset: Flow") return true;
      }
      return false;
    });
    // The overlay shows only while the switch runs, which can be shorter
    // than one read of the accessibility tree; its look and texts are in
    // the timeline-updating screenshots.
    RecordProperty("updatingOverlaySeen", updating ? "yes" : "no");
    EXPECT_TRUE(changed) << a11y.describe();
    EXPECT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& name) { return name == "Updating timeline"; }));
    EXPECT_TRUE(a11y.waitFor(kPushButton, startsWith("Suggestion: "))) << "the reloaded day shows no suggestion in\n"
                                                                       << a11y.describe();
    EXPECT_TRUE(a11y.waitFor(kPushButton, startsWith("Epoch: " + title + ", "))) << "the reload lost the entry";
    close(bundle);
  }
  {
    Bundle bundle(environment("again.sock"));
    Accessibility a11y;
    ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "again.sock", a11y));
    EXPECT_TRUE(a11y.waitFor(kPushButton, startsWith("Epoch: " + title + ", "))) << "the entry is gone after a restart in\n"
                                                                                   << a11y.describe();
    EXPECT_TRUE(Accessibility::eventually([&] {
      for (const Node& node : a11y.read()) {
        if (node.name == "Review preset: Flow") return true;
      }
      return false;
    })) << "the chosen preset was not kept";
    close(bundle);
  }
  int live = 0;
  for (const LiveEpoch& row : epochRows(database_)) live += row.title == title && !row.deleted ? 1 : 0;
  EXPECT_EQ(live, 1);
}

}  // namespace
}  // namespace qv
