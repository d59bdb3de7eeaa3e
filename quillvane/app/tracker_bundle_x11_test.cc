// A person's first tracked entry, in the real bundle on a fresh local
// profile: the widgets are found and pressed through the accessibility bus
// (the one way another process can see a GTK window's widgets), text and
// Enter come as X11 key events, and the stored row is read back with raw SQL.
#include <sqlite3.h>

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillvane/app/testing/bundle_driver.h"
#include "testing/fakes/temp_dir.h"
#include "tracking_contracts/regular_expression.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Bundle;
using test::inspect;
using test::kPatienceMs;
using test::waitForReadySnapshot;
using test::X11Client;
using test::Accessibility;
using test::kAlert;
using test::kLabel;
using test::kMenuItem;
using test::kPushButton;
using test::kText;
using test::kToggleButton;
using test::Node;
using test::runXdotool;

struct EpochRow {
  std::string title;
  int isEncrypted = 0;
  std::optional<std::string> payload;
  bool ended = false;
  bool deleted = false;
};

// Runs `query` on the entry database, read-only, and hands each row over.
void eachRow(const fs::path& database, const char* query, const std::function<void(sqlite3_stmt*)>& take) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + database.string());
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(message);
  }
  while (sqlite3_step(statement) == SQLITE_ROW) take(statement);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

std::string textAt(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

std::vector<EpochRow> epochRows(const fs::path& database) {
  std::vector<EpochRow> rows;
  constexpr char kQuery[] =
      "SELECT title, is_encrypted, encrypted_payload, \"end\" IS NOT NULL, coalesce(is_deleted, 0) FROM epochs";
  eachRow(database, kQuery, [&](sqlite3_stmt* statement) {
    EpochRow row;
    row.title = textAt(statement, 0);
    row.isEncrypted = sqlite3_column_int(statement, 1);
    if (sqlite3_column_type(statement, 2) != SQLITE_NULL) row.payload = textAt(statement, 2);
    row.ended = sqlite3_column_int(statement, 3) != 0;
    row.deleted = sqlite3_column_int(statement, 4) != 0;
    rows.push_back(row);
  });
  return rows;
}

// The texts the tiles and the app bar show; anchored, so a search is a whole match.
bool isElapsedSeconds(const std::string& text) {
  static const tracking::RegularExpression pattern("^([0-9]+[dhm] )*[0-9]+s$");
  return pattern.search(text);
}

bool isTimeRange(const std::string& text) {
  static const tracking::RegularExpression pattern("^[0-9]{1,2}:[0-9]{2}( [AP]M)? - [0-9]{1,2}:[0-9]{2}( [AP]M)?$");
  return pattern.search(text);
}

bool isMinutes(const std::string& text) {
  static const tracking::RegularExpression pattern("^([0-9]+[dh] )*[0-9]+m$");
  return pattern.search(text);
}

// What the day timeline shows of itself on a fresh profile: its empty day.
constexpr char kTimelineRefresh[] = "Refresh timeline";
bool isTimelineRefresh(const std::string& text) { return text == kTimelineRefresh; }

// Today's day card as its header reads: "Today, <count>, <total>".
std::string todayCard(const std::string& count, const std::string& total) { return "Today, " + count + ", " + total; }

// Today's card of `count` with some total in minutes.
std::function<bool(const std::string&)> isTodayCardOf(const std::string& count) {
  return [prefix = todayCard(count, "")](const std::string& text) {
    return text.starts_with(prefix) && isMinutes(text.substr(prefix.size()));
  };
}

struct LiveEpoch {
  std::string title;
  std::int64_t start = 0;
  std::optional<std::int64_t> end;
};

// The rows that are not deletion marks, as stored.
std::vector<LiveEpoch> liveEpochs(const fs::path& database) {
  std::vector<LiveEpoch> rows;
  constexpr char kQuery[] = "SELECT title, start, \"end\" FROM epochs WHERE coalesce(is_deleted, 0) = 0";
  eachRow(database, kQuery, [&](sqlite3_stmt* statement) {
    LiveEpoch row;
    row.title = textAt(statement, 0);
    row.start = sqlite3_column_int64(statement, 1);
    if (sqlite3_column_type(statement, 2) != SQLITE_NULL) row.end = sqlite3_column_int64(statement, 2);
    rows.push_back(row);
  });
  return rows;
}

class TrackerBundleTest : public ::testing::Test {
 protected:
  TrackerBundleTest() {
    fs::create_directories(home_.path() / "sockets");
    fs::permissions(home_.path() / "sockets", fs::perms::owner_all, fs::perm_options::replace);
  }

  std::map<std::string, std::string> environment(const std::string& socket) const {
    return test::bundleEnvironment(home_.path(), socket);
  }

  nlohmann::json snapshot(const std::string& socket) const {
    return nlohmann::json::parse(inspect(home_.path() / "sockets" / socket));
  }

  void close(Bundle& bundle) { test::closeBundle(x11_, bundle); }

  static std::function<bool(const std::string&)> startsWith(const std::string& prefix) {
    return [prefix](const std::string& text) { return text.starts_with(prefix); };
  }

  // A pointer click (or `count` of them, as a double click) in the middle of
  // the object, as a mouse gives it.
  static void clickOn(Accessibility& a11y, const Node& node, int count = 1) {
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, node, count));
  }
  static void clickOn(Accessibility& a11y, unsigned role, const std::string& name, int count = 1) {
    std::optional<Node> node = a11y.waitFor(role, name);
    ASSERT_TRUE(node) << "no \"" << name << "\" in\n" << a11y.describe();
    clickOn(a11y, *node, count);
  }
  // Presses a button of the settings sheet, which sits at the window's
  // bottom: from the top of the sheet, turning the wheel until the button's
  // middle is inside the window.
  static void clickSheetEntry(Accessibility& a11y, const std::string& name, int windowBottom) {
    auto entry = a11y.waitFor(kPushButton, "Export to CSV");
    ASSERT_TRUE(entry) << "the sheet is not open in\n" << a11y.describe();
    auto wheel = [&](const char* button) {
      std::optional<std::array<int, 4>> box = a11y.extents(*entry);
      ASSERT_TRUE(box) << a11y.lastError();
      ASSERT_TRUE(
          test::movePointer((*box)[0] + (*box)[2] / 2, std::min((*box)[1] + (*box)[3] / 2, windowBottom - 20)));
      ASSERT_TRUE(runXdotool({"click", "--repeat", "3", "--delay", "50", button}));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    ASSERT_NO_FATAL_FAILURE(wheel("4"));
    for (int attempt = 0; attempt < 12; ++attempt) {
      std::optional<Node> target = a11y.find(kPushButton, [&](const std::string& text) { return text == name; });
      std::optional<std::array<int, 4>> box = target ? a11y.extents(*target) : std::nullopt;
      if (box && (*box)[1] + (*box)[3] < windowBottom - 4) {
        clickOn(a11y, *target);
        return;
      }
      // Any entry still showing takes the wheel.
      for (const char* other : {"Export to CSV", "Profile", "Integrations", "Privacy and Sync", "AI note settings",
                                "Keyboard shortcuts", "Replay onboarding", "About"}) {
        if ((entry = a11y.find(kPushButton, [&](const std::string& text) { return text == other; }))) break;
      }
      ASSERT_TRUE(entry) << "the sheet shows no entry in\n" << a11y.describe();
      ASSERT_NO_FATAL_FAILURE(wheel("5"));
    }
    FAIL() << "no \"" << name << "\" in the sheet";
  }
  // What a window manager does for a dialog it maps: it gets the keyboard.
  static void focusDialog(const std::string& title) {
    ASSERT_TRUE(
        runXdotool({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$", "windowfocus", "--sync"}));
  }

  test::TempDir home_;
  X11Client x11_;
};

TEST_F(TrackerBundleTest, AFirstEntryTrackedInTheListViewIsKeptAcrossARestart) {
  const std::string title = "Write the quarterly report";
  const std::string brief = "Answer the mail";
  fs::path database;
  bool encrypted = false;
  std::string keptDuration;
  {
    Bundle bundle(environment("first.sock"));
    ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
    ASSERT_TRUE(waitForReadySnapshot(home_.path() / "sockets" / "first.sock")) << bundle.output();
    const nlohmann::json state = snapshot("first.sock");
    database = state["paths"]["database"].get<std::string>();
    encrypted = state["encryption"]["enabled"] == true;

    Accessibility a11y;
    ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
    Window window = x11_.waitForWindow(bundle.pid());
    ASSERT_NE(window, static_cast<Window>(None));

    // A fresh profile opens on the timeline: an empty day, no notice.
    ASSERT_TRUE(a11y.waitFor(kPushButton, kTimelineRefresh)) << "no timeline in\n" << a11y.describe();
    EXPECT_FALSE(a11y.find(kAlert, startsWith("The Timeline is unavailable"))) << a11y.describe();

    auto settings = a11y.waitFor(kPushButton, "Settings");
    ASSERT_TRUE(settings);
    ASSERT_TRUE(a11y.click(*settings)) << a11y.lastError();
    auto selector = a11y.waitFor(kToggleButton, "View: Timeline");
    ASSERT_TRUE(selector) << "the settings sheet shows no view selector in\n" << a11y.describe();
    ASSERT_TRUE(a11y.click(*selector)) << a11y.lastError();
    auto list = a11y.waitFor(kMenuItem, "List");
    ASSERT_TRUE(list) << "the view selector offers no List in\n" << a11y.describe();
    ASSERT_TRUE(a11y.click(*list)) << a11y.lastError();
    EXPECT_TRUE(a11y.waitUntilGone(kPushButton, isTimelineRefresh)) << "the timeline stays after choosing List";
    // The list view introduces itself on its first showing.
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));

    auto input = a11y.waitFor(kText, [](const std::string&) { return true; });
    ASSERT_TRUE(input) << "the list view shows no title input in\n" << a11y.describe();
    ASSERT_TRUE(runXdotool({"windowfocus", "--sync", std::to_string(window)}));
    // Types `text` over whatever the input holds and starts it with Enter.
    auto startTitle = [&](const std::string& text) {
      ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, *input, text));
      ASSERT_NO_FATAL_FAILURE(test::pressOn(a11y, *input, "Return"));
    };
    ASSERT_NO_FATAL_FAILURE(startTitle(title));

    // The app bar: the title and the seconds running.
    auto running = a11y.waitFor(kLabel, title);
    ASSERT_TRUE(running) << "the app bar does not show the running title in\n" << a11y.describe();
    auto elapsed = a11y.waitFor(kLabel, isElapsedSeconds);
    ASSERT_TRUE(elapsed) << "the app bar shows no elapsed seconds";
    const std::string firstReading = elapsed->name;
    EXPECT_TRUE(a11y.waitFor(kLabel, [&](const std::string& text) {
      return isElapsedSeconds(text) && text != firstReading;
    })) << "the elapsed time stays at " << firstReading;
    // Today's card holds the running entry.
    EXPECT_TRUE(a11y.waitFor(kToggleButton, isTodayCardOf("1 entry"))) << "no card of one entry in\n"
                                                                        << a11y.describe();

    // An entry under a minute without a note is dropped on stop: let it pass a
    // minute. A second title started then stops it and joins it in the card.
    std::this_thread::sleep_for(std::chrono::seconds(62));
    ASSERT_NO_FATAL_FAILURE(startTitle(brief));
    EXPECT_TRUE(a11y.waitFor(kLabel, brief)) << "the second entry does not show in\n" << a11y.describe();
    EXPECT_TRUE(a11y.waitFor(kToggleButton, isTodayCardOf("2 entries"))) << "no card of two entries in\n"
                                                                          << a11y.describe();

    auto stop = a11y.waitFor(kPushButton, "Stop tracking");
    ASSERT_TRUE(stop);
    ASSERT_TRUE(a11y.click(*stop)) << a11y.lastError();
    EXPECT_TRUE(a11y.waitFor(kPushButton, "Start tracking")) << "the toggle still offers Stop";
    EXPECT_TRUE(a11y.waitUntilGone(kLabel, isElapsedSeconds)) << "the app bar still shows a running entry";
    EXPECT_TRUE(a11y.waitUntilGone(kLabel, [&](const std::string& text) { return text == brief; }))
        << "the entry of a few seconds stays after its stop";

    // Today's card, open, with the kept entry's tile: its title, its times and
    // its minutes, which are the card's total.
    EXPECT_TRUE(a11y.waitFor(kLabel, title)) << "the stopped entry is not in today's card in\n" << a11y.describe();
    EXPECT_TRUE(a11y.waitFor(kLabel, isTimeRange)) << "the entry shows no start and end in\n" << a11y.describe();
    auto minutes = a11y.waitFor(kLabel, isMinutes);
    ASSERT_TRUE(minutes) << "the entry's duration is not shown in\n" << a11y.describe();
    EXPECT_NE(minutes->name, "0m") << "the kept entry ran over a minute";
    keptDuration = minutes->name;
    EXPECT_TRUE(a11y.waitFor(kToggleButton, todayCard("1 entry", keptDuration)))
        << "the card does not count the one kept entry in\n"
        << a11y.describe();
    close(bundle);
  }

  {
    Bundle bundle(environment("second.sock"));
    ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
    ASSERT_TRUE(waitForReadySnapshot(home_.path() / "sockets" / "second.sock")) << bundle.output();
    Accessibility a11y;
    ASSERT_TRUE(a11y.attach(bundle.pid()));
    // Both views' walkthroughs were skipped on the first start.
    ASSERT_NO_FATAL_FAILURE(test::leaveCaptureSetUpForLater(a11y));
    // The kept choice: the list view, with the entry in it.
    EXPECT_TRUE(a11y.waitFor(kLabel, title)) << "the entry is gone after a restart in\n" << a11y.describe();
    EXPECT_TRUE(a11y.waitFor(kLabel, isTimeRange));
    EXPECT_TRUE(a11y.waitFor(kToggleButton, todayCard("1 entry", keptDuration))) << a11y.describe();
    EXPECT_FALSE(a11y.find(kLabel, [&](const std::string& text) { return text == brief; }))
        << "the dropped entry came back after a restart";
    EXPECT_TRUE(a11y.waitFor(kPushButton, "Start tracking")) << "the list view is not shown";
    EXPECT_FALSE(a11y.find(kPushButton, isTimelineRefresh)) << "the restart went back to the timeline";
    close(bundle);
  }

  RecordProperty("sealedProfile", encrypted ? "yes" : "no");
  // The dropped entry may stay as a deletion mark; only one row is live.
  std::vector<EpochRow> rows = epochRows(database);
  std::erase_if(rows, [](const EpochRow& row) { return row.deleted; });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].ended);
  if (encrypted) {
    EXPECT_EQ(rows[0].isEncrypted, 1);
    ASSERT_TRUE(rows[0].payload);
    EXPECT_THAT(rows[0].title, ::testing::Not(::testing::HasSubstr(title))) << "the title is stored in the clear";
    EXPECT_THAT(*rows[0].payload, ::testing::Not(::testing::HasSubstr(title)));
  } else {
    // A fresh local profile seals nothing: the row holds the title as typed.
    EXPECT_EQ(rows[0].isEncrypted, 0);
    EXPECT_FALSE(rows[0].payload);
    EXPECT_EQ(rows[0].title, title);
  }
  std::ifstream file(database, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find(title) != std::string::npos, !encrypted) << "the database file and the profile's sealing disagree";
}

// Only the pointer and the keyboard, as a new user meets the program: what
// was typed lands where the focus is, quick double clicks keep the entry,
// the time range never ends after now, the running entry is an overlap, and
// every page pushed over the tracker has a way back.
TEST_F(TrackerBundleTest, APersonTypesClicksTwiceAndGoesBackWithoutLosingAnEntry) {
  GDateTime* opened = g_date_time_new_now_local();
  const int hour = g_date_time_get_hour(opened);
  const int minute = g_date_time_get_minute(opened);
  g_date_time_unref(opened);
  if (hour == 0 || (hour == 23 && minute >= 50)) GTEST_SKIP() << "the earlier entry ends an hour before it starts";

  Bundle bundle(environment("person.sock"));
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
  ASSERT_TRUE(waitForReadySnapshot(home_.path() / "sockets" / "person.sock")) << bundle.output();
  const fs::path database = snapshot("person.sock")["paths"]["database"].get<std::string>();
  Accessibility a11y;
  ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
  Window window = x11_.waitForWindow(bundle.pid());
  ASSERT_NE(window, static_cast<Window>(None));
  // What the desktop does for a new window: it gets the keyboard.
  ASSERT_TRUE(runXdotool({"windowfocus", "--sync", std::to_string(window)}));

  // The list view, chosen with the pointer.
  ASSERT_TRUE(a11y.waitFor(kPushButton, kTimelineRefresh)) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Settings"));
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kToggleButton, "View: Timeline"));
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kMenuItem, "List"));
  ASSERT_TRUE(a11y.waitUntilGone(kPushButton, isTimelineRefresh)) << a11y.describe();
  ASSERT_TRUE(a11y.waitFor(kPushButton, "Start tracking")) << a11y.describe();
  // The list view introduces itself on its first showing.
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));

  // 1. Typed without a click first, started with Enter; the app bar ticks.
  ASSERT_TRUE(runXdotool({"type", "--delay", "30", "Write the report"}));
  ASSERT_TRUE(a11y.waitForTextHolding("Write the report")) << "the typed title went elsewhere:\n" << a11y.describe();
  ASSERT_TRUE(runXdotool({"key", "Return"}));
  ASSERT_TRUE(a11y.waitFor(kPushButton, "Stop tracking")) << a11y.describe();
  auto elapsed = a11y.waitFor(kLabel, isElapsedSeconds);
  ASSERT_TRUE(elapsed) << "the app bar shows no elapsed seconds in\n" << a11y.describe();
  const std::string firstReading = elapsed->name;
  EXPECT_TRUE(a11y.waitFor(kLabel,
                           [&](const std::string& text) { return isElapsedSeconds(text) && text != firstReading; }))
      << "the elapsed time stays at " << firstReading;

  // 2. Stopped with a click; the next title typed (the keys stayed in the
  // title) and started with a double click: one running entry, titled so.
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Stop tracking"));
  ASSERT_TRUE(a11y.waitFor(kPushButton, "Start tracking")) << a11y.describe();
  ASSERT_TRUE(runXdotool({"type", "--delay", "30", "Plan the week"}));
  ASSERT_TRUE(a11y.waitForTextHolding("Plan the week")) << "the typed title went elsewhere:\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Start tracking", 2));
  ASSERT_TRUE(a11y.waitFor(kPushButton, "Stop tracking")) << a11y.describe();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(a11y.find(kPushButton, [](const std::string& name) { return name == "Stop tracking"; }))
      << "the second click stopped the entry";
  std::vector<LiveEpoch> rows = liveEpochs(database);
  ASSERT_EQ(rows.size(), 1u) << "the entry under a minute was dropped on stop; the new one is kept";
  EXPECT_EQ(rows[0].title, "Plan the week");
  EXPECT_FALSE(rows[0].end);

  // 3. An earlier activity: its title has the keys; an end an hour before
  // its start comes back as a range ending no later than now; saved over the
  // running entry, the overlap dialog names that entry.
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Add earlier activity"));
  ASSERT_TRUE(a11y.waitFor(kLabel, "Add activity")) << a11y.describe();
  ASSERT_TRUE(a11y.waitForTextHolding("Undefined")) << a11y.describe();
  ASSERT_TRUE(runXdotool({"type", "--delay", "30", "Earlier work"}));
  ASSERT_TRUE(a11y.waitForTextHolding("Earlier work")) << "the typed title went elsewhere:\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "End time, not set"));
  ASSERT_NO_FATAL_FAILURE(focusDialog("Select time"));
  // The dialog opens the way the last one was left: on the dial at first.
  std::optional<Node> typed;
  ASSERT_TRUE(Accessibility::eventually([&] {
    typed = a11y.find(kText, [](const std::string& name) { return name == "Enter time"; });
    auto isSwitch = [](const std::string& name) { return name == "Switch to text input"; };
    return typed || a11y.find(kPushButton, isSwitch);
  })) << a11y.describe();
  if (!typed) {
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Switch to text input"));
  }
  typed = a11y.waitFor(kText, "Enter time");
  ASSERT_TRUE(typed) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, *typed));
  char earlier[32];
  std::snprintf(earlier, sizeof earlier, "%02d:%02d", hour - 1, minute);
  ASSERT_TRUE(runXdotool({"key", "ctrl+a", "BackSpace"}));
  ASSERT_TRUE(runXdotool({"type", "--delay", "30", earlier}));
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "OK"));
  ASSERT_TRUE(a11y.waitUntilGone(kText, [](const std::string& name) { return name == "Enter time"; }));
  ASSERT_TRUE(runXdotool({"windowfocus", "--sync", std::to_string(window)}));
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Save"));
  EXPECT_TRUE(a11y.waitFor(kLabel, "Time range was negative!")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Save"));
  ASSERT_TRUE(a11y.waitFor(kLabel, "Timing Overlap")) << "no overlap with the running entry in\n" << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(kLabel, "Plan the week")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Manage manually"));
  ASSERT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& text) { return text == "Add activity"; }))
      << a11y.describe();
  ASSERT_TRUE(runXdotool({"windowfocus", "--sync", std::to_string(window)}));
  const std::int64_t checked = std::time(nullptr);
  rows = liveEpochs(database);
  ASSERT_EQ(rows.size(), 2u);
  for (const LiveEpoch& row : rows) {
    if (row.title != "Earlier work") continue;
    ASSERT_TRUE(row.end) << "saved as completed";
    EXPECT_LE(*row.end, checked) << "a completed entry ends after now";
    EXPECT_GE(*row.end, row.start);
  }

  // 4. Every page pushed from the settings sheet goes back with its button.
  for (const std::string page : {"Profile", "Integrations", "Privacy and Sync", "About"}) {
    SCOPED_TRACE(page);
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Settings"));
    const std::array<int, 4> frame = x11_.geometryOf(window);
    ASSERT_NO_FATAL_FAILURE(clickSheetEntry(a11y, page, frame[1] + frame[3]));
    ASSERT_TRUE(a11y.waitUntilGone(kPushButton, [](const std::string& name) { return name == "Add earlier activity"; }))
        << "the page did not open over the tracker in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Back"));
    EXPECT_TRUE(a11y.waitFor(kPushButton, "Add earlier activity")) << "no way back in\n" << a11y.describe();
  }
  EXPECT_EQ(liveEpochs(database).size(), 2u);
  close(bundle);
}

// The shortcut reference as a person opens it: the settings sheet's
// "Keyboard shortcuts" entry, then typing into its search field.
class ShortcutSheetBundle : public TrackerBundleTest {};

TEST_F(ShortcutSheetBundle, TheSettingsSheetOpensTheReferenceAndTypingSplitLeavesThreeRows) {
  Bundle bundle(environment("shortcuts.sock"));
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
  ASSERT_TRUE(waitForReadySnapshot(home_.path() / "sockets" / "shortcuts.sock")) << bundle.output();
  Accessibility a11y;
  ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
  Window window = x11_.waitForWindow(bundle.pid());
  ASSERT_NE(window, static_cast<Window>(None));
  ASSERT_TRUE(runXdotool({"windowfocus", "--sync", std::to_string(window)}));

  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, kPushButton, "Settings"));
  const std::array<int, 4> frame = x11_.geometryOf(window);
  ASSERT_NO_FATAL_FAILURE(clickSheetEntry(a11y, "Keyboard shortcuts", frame[1] + frame[3]));
  ASSERT_TRUE(a11y.waitFor(test::kStatusBar, "10 shortcuts found")) << a11y.describe();
  // The search field holds the keys as the sheet opens.
  ASSERT_TRUE(runXdotool({"type", "--delay", "60", "split"}));
  ASSERT_TRUE(a11y.waitFor(test::kStatusBar, "3 shortcuts found")) << a11y.describe();
  // The three rows, each turned into view with the wheel as a person would.
  constexpr unsigned kListItem = 32;
  for (const char* row :
       {"Split suggestion. S. Available when one splittable suggestion is selected. Text fields and controls keep the "
        "key.",
        "Confirm suggestion or split. Enter. Available for a selected suggestion or valid split. Text fields keep "
        "Enter.",
        "Cancel mode or clear selection. Escape. Cancels an active editor or split before clearing the selection. Text "
        "fields keep Escape."}) {
    EXPECT_TRUE(test::scrollIntoView(a11y, kListItem, row, frame)) << row << " in\n" << a11y.describe();
  }
  EXPECT_FALSE(a11y.find(kListItem, [](const std::string& name) { return name.starts_with("Delete selected"); }));
  // Escape closes it, as it closes the settings sheet.
  ASSERT_TRUE(runXdotool({"key", "Escape"}));
  EXPECT_TRUE(a11y.waitUntilGone(test::kStatusBar, [](const std::string& name) { return name == "3 shortcuts found"; }));
  close(bundle);
}

}  // namespace
}  // namespace qv
