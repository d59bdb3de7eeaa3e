// The task editor in the real bundle on a fresh local profile: an entry of
// the list opened, retitled, moved an hour back and ended now, the list
// showing the change; a note
// changed elsewhere while the editor is open refusing its save; and an
// overlapping new entry offering the three choices. Widgets are found and
// pressed through the accessibility bus, keys and clicks come through XTest,
// and the stored rows are read with raw SQL.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillvane/app/testing/bundle_driver.h"
#include "testing/fakes/temp_dir.h"
#include "tracking_contracts/regular_expression.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr char kStaleText[] = "This activity changed elsewhere. Your edits remain open. Refresh before saving.";

struct EditorRow {
  std::string id;
  std::string title;
  std::string body;
  bool ended = false;
};

sqlite3* openEntries(const fs::path& database, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + database.string());
  }
  sqlite3_busy_timeout(db, 5000);
  return db;
}

std::vector<EditorRow> editorRows(const fs::path& database) {
  sqlite3* db = openEntries(database, SQLITE_OPEN_READONLY);
  std::vector<EditorRow> rows;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT id, title, body, \"end\" IS NOT NULL FROM epochs WHERE is_deleted = 0", -1,
                         &statement, nullptr) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(message);
  }
  auto text = [&](int column) {
    const unsigned char* value = sqlite3_column_text(statement, column);
    return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
  };
  while (sqlite3_step(statement) == SQLITE_ROW) rows.push_back({text(0), text(1), text(2), sqlite3_column_int(statement, 3) != 0});
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// Another writer of the same row, past the application.
void changeNoteElsewhere(const fs::path& database, const std::string& id, const std::string& note) {
  sqlite3* db = openEntries(database, SQLITE_OPEN_READWRITE);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE epochs SET body = ? WHERE id = ?", -1, &statement, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_bind_text(statement, 1, note.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 2, id.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

bool matches(const char* pattern, const std::string& text) {
  const tracking::RegularExpression expression(pattern);
  return expression.search(text);
}

class TaskEditorBundleTest : public ::testing::Test {
 protected:
  TaskEditorBundleTest() {
    fs::create_directories(home_.path() / "sockets");
    fs::permissions(home_.path() / "sockets", fs::perms::owner_all, fs::perm_options::replace);
  }

  std::map<std::string, std::string> environment() const {
    return {{"HOME", (home_.path() / "home").string()},
            {"XDG_DATA_HOME", (home_.path() / "data").string()},
            {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
            {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "0"},
            {"QUILLVANE_QA_INSPECTION_SOCKET", (home_.path() / "sockets" / "editor.sock").string()}};
  }

  // A pointer click in the middle of the object, as a mouse gives it.
  void clickOn(test::Accessibility& a11y, const test::Node& node) { ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, node)); }

  // Replaces the text of a focused-on field by typing.
  void retype(test::Accessibility& a11y, const test::Node& field, const std::string& text) {
    ASSERT_TRUE(test::runXdotool({"windowfocus", "--sync", std::to_string(window_)}));
    ASSERT_TRUE(a11y.focus(field)) << a11y.lastError();
    ASSERT_TRUE(test::runXdotool({"key", "ctrl+a", "BackSpace"}));
    ASSERT_TRUE(test::runXdotool({"type", "--delay", "20", text}));
  }

  void press(test::Accessibility& a11y, const std::string& name) {
    auto button = a11y.waitFor(test::kPushButton, name);
    ASSERT_TRUE(button) << "no \"" << name << "\" in\n" << a11y.describe();
    ASSERT_TRUE(a11y.click(*button)) << a11y.lastError();
  }

  test::TempDir home_;
  test::X11Client x11_;
  Window window_ = None;
};

TEST_F(TaskEditorBundleTest, AnEntryIsEditedFromTheListAStaleNoteIsRefusedAndAnOverlapOffersThreeChoices) {
  GDateTime* now = g_date_time_new_now_local();
  const int hour = g_date_time_get_hour(now);
  const int minute = g_date_time_get_minute(now);
  g_date_time_unref(now);
  if (hour == 0 || (hour == 23 && minute >= 50)) GTEST_SKIP() << "the entry is moved an hour back on its own day";
  // Both ways a clock may read, as the pickers name their times.
  auto clockTimes = [](int h, int m) {
    char twentyFour[8];
    char twelve[12];
    std::snprintf(twentyFour, sizeof twentyFour, "%02d:%02d", h, m);
    std::snprintf(twelve, sizeof twelve, "%d:%02d %s", h % 12 == 0 ? 12 : h % 12, m, h < 12 ? "AM" : "PM");
    return std::vector<std::string>{twentyFour, twelve};
  };


  test::Bundle bundle(environment());
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
  const fs::path socket = home_.path() / "sockets" / "editor.sock";
  ASSERT_TRUE(test::waitForReadySnapshot(socket)) << bundle.output();
  const nlohmann::json state = nlohmann::json::parse(test::inspect(socket));
  const fs::path database = state["paths"]["database"].get<std::string>();
  ASSERT_FALSE(state["encryption"]["enabled"] == true) << "a fresh local profile seals nothing";

  test::Accessibility a11y;
  ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
  window_ = x11_.waitForWindow(bundle.pid());
  ASSERT_NE(window_, static_cast<Window>(None));
  char earlier[32];
  std::snprintf(earlier, sizeof earlier, "%02d:%02d", hour - 1, minute);
  // Types a time into the picker that the button `shown` opens.
  auto pickTime = [&](const std::string& shown, const char* typedTime) {
    press(a11y, shown);
    // The dialog opens the way the last one was left: on the dial at first.
    std::optional<test::Node> typed;
    ASSERT_TRUE(test::Accessibility::eventually([&] {
      typed = a11y.find(test::kText, [](const std::string& name) { return name == "Enter time"; });
      auto isSwitch = [](const std::string& name) { return name == "Switch to text input"; };
      return typed || a11y.find(test::kPushButton, isSwitch);
    })) << a11y.describe();
    if (!typed) press(a11y, "Switch to text input");
    typed = a11y.waitFor(test::kText, "Enter time");
    ASSERT_TRUE(typed) << a11y.describe();
    ASSERT_TRUE(a11y.setText(*typed, typedTime)) << a11y.lastError();
    press(a11y, "OK");
    ASSERT_TRUE(a11y.waitUntilGone(test::kText, [](const std::string& name) { return name == "Enter time"; }));
  };
  // The list view, and a running entry in it.
  press(a11y, "Settings");
  auto selector = a11y.waitFor(test::kToggleButton, "View: Timeline");
  ASSERT_TRUE(selector) << a11y.describe();
  ASSERT_TRUE(a11y.click(*selector)) << a11y.lastError();
  auto list = a11y.waitFor(test::kMenuItem, "List");
  ASSERT_TRUE(list) << a11y.describe();
  ASSERT_TRUE(a11y.click(*list)) << a11y.lastError();
  // The list view introduces itself on its first showing.
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
  auto input = a11y.waitFor(test::kText, [](const std::string&) { return true; });
  ASSERT_TRUE(input) << a11y.describe();
  retype(a11y, *input, "Draft the plan");
  ASSERT_TRUE(test::runXdotool({"key", "Return"}));
  ASSERT_TRUE(a11y.waitFor(test::kPushButton, "Stop tracking")) << a11y.describe();

  // 1. Open the tile, retitle it, start it an hour earlier and end it now.
  auto runningTime = a11y.waitFor(test::kLabel, [](const std::string& text) {
    return matches("^[0-9]{1,2}:[0-9]{2}( [AP]M)? - currently tracking$", text);
  });
  ASSERT_TRUE(runningTime) << "no running tile in\n" << a11y.describe();
  clickOn(a11y, *runningTime);
  ASSERT_TRUE(a11y.waitFor(test::kLabel, "Edit activity")) << "the editor did not open in\n" << a11y.describe();
  auto title = a11y.waitForTextHolding("Draft the plan");
  ASSERT_TRUE(title) << a11y.describe();
  retype(a11y, *title, "Quarterly plan");
  ASSERT_TRUE(test::Accessibility::eventually([&] { return a11y.textOf(*title) == "Quarterly plan"; }))
      << "the title holds \"" << a11y.textOf(*title) << "\"";
  std::optional<test::Node> startButton = a11y.waitFor(test::kPushButton, [](const std::string& name) {
    return name.starts_with("Start time, ");
  });
  ASSERT_TRUE(startButton) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(pickTime(startButton->name, earlier));
  const std::vector<std::string> startTimes = clockTimes(hour - 1, minute);
  ASSERT_TRUE(a11y.waitFor(test::kPushButton, [&](const std::string& name) {
    return name == "Start time, " + startTimes[0] || name == "Start time, " + startTimes[1];
  })) << a11y.describe();
  // The end at this minute, which is not after now.
  GDateTime* ending = g_date_time_new_now_local();
  char endAt[8];
  std::snprintf(endAt, sizeof endAt, "%02d:%02d", g_date_time_get_hour(ending), g_date_time_get_minute(ending));
  const std::vector<std::string> endTimes = clockTimes(g_date_time_get_hour(ending), g_date_time_get_minute(ending));
  g_date_time_unref(ending);
  ASSERT_NO_FATAL_FAILURE(pickTime("End time, not set", endAt));
  ASSERT_TRUE(a11y.waitFor(test::kPushButton, [&](const std::string& name) {
    return name == "End time, " + endTimes[0] || name == "End time, " + endTimes[1];
  })) << a11y.describe();
  press(a11y, "Save");
  ASSERT_TRUE(a11y.waitUntilGone(test::kLabel, [](const std::string& text) { return text == "Edit activity"; }))
      << "the editor stays open in\n" << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(test::kLabel, "Quarterly plan")) << "the list misses the new title in\n" << a11y.describe();
  auto endedTime = a11y.waitFor(test::kLabel, [&](const std::string& text) {
    return text == startTimes[0] + " - " + endTimes[0] || text == startTimes[1] + " - " + endTimes[1];
  });
  ASSERT_TRUE(endedTime) << "the list misses the new end in\n" << a11y.describe();
  std::vector<EditorRow> rows = editorRows(database);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "Quarterly plan");
  EXPECT_TRUE(rows[0].ended);

  // 2. The note changes elsewhere while the editor is open: its save is refused.
  clickOn(a11y, *endedTime);
  ASSERT_TRUE(a11y.waitFor(test::kLabel, "Edit activity")) << a11y.describe();
  auto again = a11y.waitForTextHolding("Quarterly plan");
  ASSERT_TRUE(again) << a11y.describe();
  changeNoteElsewhere(database, rows[0].id, "Written elsewhere");
  retype(a11y, *again, "Should not land");
  press(a11y, "Save");
  EXPECT_TRUE(a11y.waitFor(test::kLabel, kStaleText)) << "no stale-write message in\n" << a11y.describe();
  EXPECT_TRUE(a11y.find(test::kLabel, [](const std::string& text) { return text == "Edit activity"; }))
      << "the editor closed";
  rows = editorRows(database);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].title, "Quarterly plan") << "nothing written";
  EXPECT_EQ(rows[0].body, "Written elsewhere");
  press(a11y, "Cancel");
  ASSERT_TRUE(a11y.waitUntilGone(test::kLabel, [](const std::string& text) { return text == "Edit activity"; }));

  // 3. A new running entry from an hour ago overlaps the one ended now.
  press(a11y, "Add earlier activity");
  ASSERT_TRUE(a11y.waitFor(test::kLabel, "Add activity")) << a11y.describe();
  std::optional<test::Node> newStart = a11y.waitFor(test::kPushButton, [](const std::string& name) {
    return name.starts_with("Start time, ");
  });
  ASSERT_TRUE(newStart) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(pickTime(newStart->name, earlier));
  press(a11y, "Save");
  EXPECT_TRUE(a11y.waitFor(test::kLabel, "Timing Overlap")) << "no overlap dialog in\n" << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(test::kLabel, "Following activities are overlapping:"));
  EXPECT_TRUE(a11y.waitFor(test::kLabel, "Quarterly plan"));
  EXPECT_TRUE(a11y.waitFor(test::kPushButton, [&](const std::string& name) {
    return name == endTimes[0] + " - currently tracking" || name == endTimes[1] + " - currently tracking";
  })) << "no suggestion to start where the other ended in\n" << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(test::kPushButton, "Manage manually"));
  // The dialog's Cancel, not the editor's under it.
  auto dialogCancel = a11y.findLast(test::kPushButton, "Cancel");
  ASSERT_TRUE(dialogCancel);
  ASSERT_TRUE(a11y.click(*dialogCancel)) << a11y.lastError();
  EXPECT_TRUE(a11y.waitUntilGone(test::kLabel, [](const std::string& text) { return text == "Timing Overlap"; }));
  EXPECT_TRUE(a11y.find(test::kLabel, [](const std::string& text) { return text == "Add activity"; }))
      << "the editor closed on Cancel";
  EXPECT_EQ(editorRows(database).size(), 1u) << "nothing saved";

  // Escape goes back to the list without saving.
  ASSERT_TRUE(test::runXdotool({"windowfocus", "--sync", std::to_string(window_)}));
  ASSERT_TRUE(test::runXdotool({"key", "Escape"}));
  EXPECT_TRUE(a11y.waitUntilGone(test::kLabel, [](const std::string& text) { return text == "Add activity"; }))
      << "Escape left the editor open in\n" << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(test::kPushButton, "Add earlier activity")) << "the list is not back";
  EXPECT_EQ(editorRows(database).size(), 1u);

  x11_.requestClose(window_);
  EXPECT_EQ(bundle.waitForExit(), 0) << bundle.output();
}

}  // namespace
}  // namespace qv
