// A person's first tracked entry, in the real bundle on a fresh local
// profile: the widgets are found and pressed through the accessibility bus
// (the one way another process can see a GTK window's widgets), text and
// Enter come as X11 key events, and the stored row is read back with raw SQL.
#include <sqlite3.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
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

std::vector<EpochRow> epochRows(const fs::path& database) {
  sqlite3* db = nullptr;
  std::vector<EpochRow> rows;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + database.string());
  }
  sqlite3_stmt* statement = nullptr;
  constexpr char kQuery[] =
      "SELECT title, is_encrypted, encrypted_payload, \"end\" IS NOT NULL, coalesce(is_deleted, 0) FROM epochs";
  if (sqlite3_prepare_v2(db, kQuery, -1, &statement, nullptr) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(message);
  }
  while (sqlite3_step(statement) == SQLITE_ROW) {
    EpochRow row;
    if (auto* title = sqlite3_column_text(statement, 0)) row.title = reinterpret_cast<const char*>(title);
    row.isEncrypted = sqlite3_column_int(statement, 1);
    if (auto* payload = sqlite3_column_text(statement, 2)) row.payload = reinterpret_cast<const char*>(payload);
    row.ended = sqlite3_column_int(statement, 3) != 0;
    row.deleted = sqlite3_column_int(statement, 4) != 0;
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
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

constexpr char kNotice[] = "The Timeline is unavailable.";

// Today's day card as its header reads: "Today, <count>, <total>".
std::string todayCard(const std::string& count, const std::string& total) { return "Today, " + count + ", " + total; }

// Today's card of `count` with some total in minutes.
std::function<bool(const std::string&)> isTodayCardOf(const std::string& count) {
  return [prefix = todayCard(count, "")](const std::string& text) {
    return text.starts_with(prefix) && isMinutes(text.substr(prefix.size()));
  };
}

class TrackerBundleTest : public ::testing::Test {
 protected:
  TrackerBundleTest() {
    fs::create_directories(home_.path() / "sockets");
    fs::permissions(home_.path() / "sockets", fs::perms::owner_all, fs::perm_options::replace);
  }

  std::map<std::string, std::string> environment(const std::string& socket) const {
    return {{"HOME", (home_.path() / "home").string()},
            {"XDG_DATA_HOME", (home_.path() / "data").string()},
            {"XDG_CONFIG_HOME", (home_.path() / "config").string()},
            {"XDG_CACHE_HOME", (home_.path() / "cache").string()},
            {"GDK_BACKEND", "x11"},
            // The session turns the accessibility bridge off for every other display test.
            {"NO_AT_BRIDGE", "0"},
            {"QUILLVANE_QA_INSPECTION_SOCKET", (home_.path() / "sockets" / socket).string()}};
  }

  nlohmann::json snapshot(const std::string& socket) const {
    return nlohmann::json::parse(inspect(home_.path() / "sockets" / socket));
  }

  void close(Bundle& bundle) {
    Window window = x11_.waitForWindow(bundle.pid());
    ASSERT_NE(window, static_cast<Window>(None));
    x11_.requestClose(window);
    EXPECT_EQ(bundle.waitForExit(), 0) << bundle.output();
  }

  static std::function<bool(const std::string&)> startsWith(const std::string& prefix) {
    return [prefix](const std::string& text) { return text.starts_with(prefix); };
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
    Window window = x11_.waitForWindow(bundle.pid());
    ASSERT_NE(window, static_cast<Window>(None));

    // A fresh profile opens on the timeline, which is not built: its notice shows.
    ASSERT_TRUE(a11y.waitFor(kAlert, startsWith(kNotice))) << "no unavailable notice in\n" << a11y.describe();

    auto settings = a11y.waitFor(kPushButton, "Settings");
    ASSERT_TRUE(settings);
    ASSERT_TRUE(a11y.click(*settings)) << a11y.lastError();
    auto selector = a11y.waitFor(kToggleButton, "View: Timeline");
    ASSERT_TRUE(selector) << "the settings sheet shows no view selector in\n" << a11y.describe();
    ASSERT_TRUE(a11y.click(*selector)) << a11y.lastError();
    auto list = a11y.waitFor(kMenuItem, "List");
    ASSERT_TRUE(list) << "the view selector offers no List in\n" << a11y.describe();
    ASSERT_TRUE(a11y.click(*list)) << a11y.lastError();
    EXPECT_TRUE(a11y.waitUntilGone(kAlert, startsWith(kNotice))) << "the timeline notice stays after choosing List";

    auto input = a11y.waitFor(kText, [](const std::string&) { return true; });
    ASSERT_TRUE(input) << "the list view shows no title input in\n" << a11y.describe();
    ASSERT_TRUE(runXdotool({"windowfocus", "--sync", std::to_string(window)}));
    // Types `text` over whatever the input holds and starts it with Enter.
    auto startTitle = [&](const std::string& text) {
      ASSERT_TRUE(a11y.focus(*input)) << a11y.lastError();
      ASSERT_TRUE(runXdotool({"key", "ctrl+a"}));
      ASSERT_TRUE(runXdotool({"type", "--delay", "20", text}));
      ASSERT_TRUE(Accessibility::eventually([&] { return a11y.textOf(*input) == text; }))
          << "the input holds \"" << a11y.textOf(*input) << "\"";
      ASSERT_TRUE(runXdotool({"key", "Return"}));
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
    // The kept choice: the list view, with the entry in it.
    EXPECT_TRUE(a11y.waitFor(kLabel, title)) << "the entry is gone after a restart in\n" << a11y.describe();
    EXPECT_TRUE(a11y.waitFor(kLabel, isTimeRange));
    EXPECT_TRUE(a11y.waitFor(kToggleButton, todayCard("1 entry", keptDuration))) << a11y.describe();
    EXPECT_FALSE(a11y.find(kLabel, [&](const std::string& text) { return text == brief; }))
        << "the dropped entry came back after a restart";
    EXPECT_TRUE(a11y.waitFor(kPushButton, "Start tracking")) << "the list view is not shown";
    EXPECT_FALSE(a11y.find(kAlert, startsWith(kNotice))) << "the restart went back to the timeline";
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

}  // namespace
}  // namespace qv
