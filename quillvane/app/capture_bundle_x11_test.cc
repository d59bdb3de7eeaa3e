// Automated capture in the real bundle, as a person switches it on: an X11
// session under the fake window manager (one terminal window in front) with
// the fake logind on a private system bus. The switch is pressed with the
// pointer, the status line is read over the accessibility bus, and the
// profile's journal and log are read from its files.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillvane/app/testing/bundle_driver.h"
#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"
#include "testing/fakes/logind/fake_logind.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::kPushButton;
using test::kStatusBar;
using test::kToggleButton;
using test::runXdotool;
using test::X11Client;
using ::testing::HasSubstr;

constexpr char kSession[] = "c2";
constexpr char kWindowClass[] = "XTerm";

struct JournalRow {
  std::string eventId;
  std::string eventType;
  std::optional<std::string> appName;
};

// The raw journal's rows, read-only beside the bundle's writer.
std::vector<JournalRow> journalRows(const fs::path& storage) {
  std::vector<JournalRow> rows;
  const fs::path file = storage / "raw" / "events.sqlite";
  if (!fs::exists(file)) return rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + file.string());
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  constexpr char kQuery[] =
      "SELECT event_id, event_type, subject_app_name_raw FROM raw_event_journal ORDER BY rowid";
  if (sqlite3_prepare_v2(db, kQuery, -1, &statement, nullptr) != SQLITE_OK) {
    const std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(message);
  }
  auto text = [statement](int column) -> std::optional<std::string> {
    const unsigned char* value = sqlite3_column_text(statement, column);
    if (value == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(value));
  };
  while (sqlite3_step(statement) == SQLITE_ROW) {
    rows.push_back(JournalRow{text(0).value_or(""), text(1).value_or(""), text(2)});
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

std::string fileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CaptureBundleTest : public ::testing::Test {
 protected:
  CaptureBundleTest() {
    fs::create_directories(home_.path() / "sockets");
    fs::permissions(home_.path() / "sockets", fs::perms::owner_all, fs::perm_options::replace);
    test::FakeWindowSpec terminal = test::windowSpecFromArgument(std::string(kWindowClass) + ":release notes");
    wm_.addWindow(terminal);
  }

  void startLogind() { logind_ = test::startFakeLogindForThisUser(bus_, kSession); }

  std::map<std::string, std::string> environment(const std::string& socket) const {
    return test::x11SessionEnvironment(home_.path(), socket, kSession);
  }

  // Starts the bundle and waits until it answers; the profile's directory.
  fs::path open(Bundle& bundle, const std::string& socket) { return test::openedProfile(bundle, home_.path(), socket); }

  void close(Bundle& bundle) { test::closeBundle(x11_, bundle); }

  static std::function<bool(const std::string&)> startsWith(const std::string& prefix) {
    return [prefix](const std::string& text) { return text.starts_with(prefix); };
  }

  // Declared first: the system bus outlives everyone who talks on it.
  test::PrivateSystemBus bus_;
  std::unique_ptr<test::FakeLogind> logind_;
  test::FakeEwmhWindowManager wm_;
  test::TempDir home_;
  X11Client x11_;
};

TEST_F(CaptureBundleTest, SwitchedOnInTheSheetItTracksTheWindowInFrontAndRunsAgainAfterARestart) {
  startLogind();
  fs::path profile;
  {
    Bundle bundle(environment("first.sock"));
    profile = open(bundle, "first.sock");
    Accessibility a11y;
    ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
    ASSERT_TRUE(a11y.waitFor(kStatusBar, "Automatic tracking off")) << a11y.describe();

    ASSERT_NO_FATAL_FAILURE(test::switchCaptureOnInSheet(a11y));
    const std::string tracking = std::string("Tracking \u00b7 ") + kWindowClass;
    ASSERT_TRUE(a11y.waitFor(kStatusBar, tracking)) << a11y.describe() << bundle.output();

    logind_->setLocked(kSession, true);
    EXPECT_TRUE(a11y.waitFor(kStatusBar, "Screen locked")) << a11y.describe();
    // Unlocked, the line names the window still in front, then the next one.
    logind_->setLocked(kSession, false);
    EXPECT_TRUE(a11y.waitFor(kStatusBar, tracking)) << a11y.describe();
    wm_.addWindow(test::windowSpecFromArgument("Gedit:draft"));
    EXPECT_TRUE(a11y.waitFor(kStatusBar, "Tracking \u00b7 Gedit")) << a11y.describe();

    bool front = false;
    for (const JournalRow& row : journalRows(profile / "autotracking")) {
      if (row.eventId.starts_with("linux.x11:") && row.appName == kWindowClass) front = true;
    }
    EXPECT_TRUE(front) << "no linux.x11 row of the window in front";
    EXPECT_TRUE(fs::exists(profile / "autotracking" / "capture-writer.lease"));
    close(bundle);
  }
  EXPECT_FALSE(fs::exists(profile / "autotracking" / "capture-writer.lease")) << "quitting left the lease behind";

  {
    Bundle bundle(environment("second.sock"));
    open(bundle, "second.sock");
    Accessibility a11y;
    ASSERT_TRUE(a11y.attach(bundle.pid()));
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
    EXPECT_TRUE(a11y.waitFor(kStatusBar, startsWith("Tracking \u00b7 "))) << a11y.describe();
    close(bundle);
  }
  EXPECT_THAT(fileText(profile / "quillvane.log"), HasSubstr("Automated tracking event=runtime.started mode=appOnly"));
}

TEST_F(CaptureBundleTest, TheCaptureSwitchAndTheStatusLineAgreeAfterAToggleDuringTheWalkthrough) {
  startLogind();
  Bundle bundle(environment("tour.sock"));
  open(bundle, "tour.sock");
  Accessibility a11y;
  ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Later"));
  ASSERT_TRUE(a11y.waitFor(test::kHeading, "Welcome to your Timeline")) << a11y.describe();
  for (const char* line : {"This label shows capture status and, when available, the current application.",
                           "Move between periods with the arrows or choose the date in the Timeline toolbar.",
                           "Suggestions will appear in this Timeline section when captured activity is ready to review.",
                           "Use the + action to create a time entry yourself.",
                           "You can also drag an empty range directly on the day Timeline."}) {
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Next"));
    ASSERT_TRUE(a11y.waitFor(test::kLabel, line)) << "no \"" << line << "\" in\n" << a11y.describe();
  }
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Next"));
  ASSERT_TRUE(a11y.waitFor(test::kLabel, "Main menu walkthrough (1/10)")) << a11y.describe();

  // The walkthrough holds tracking changes: the switch goes back to off.
  std::optional<test::Node> toggle = a11y.waitFor(kToggleButton, "Automated capture");
  ASSERT_TRUE(toggle) << a11y.describe();
  EXPECT_FALSE(toggle->checked);
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *toggle));
  EXPECT_TRUE(test::Accessibility::eventually([&] {
    std::optional<test::Node> shown =
        a11y.find(kToggleButton, [](const std::string& text) { return text == "Automated capture"; });
    return shown && !shown->checked;
  })) << "the switch reads on while capture is off";
  EXPECT_TRUE(a11y.waitFor(kStatusBar, "Automatic tracking off")) << a11y.describe();

  for (int entry = 2; entry <= 10; ++entry) {
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Next item"));
    const std::string counter = "Main menu walkthrough (" + std::to_string(entry) + "/10)";
    ASSERT_TRUE(a11y.waitFor(test::kLabel, counter)) << a11y.describe();
  }
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Finish onboarding"));
  ASSERT_TRUE(a11y.waitUntilGone(test::kLabel, startsWith("Main menu walkthrough"))) << a11y.describe();

  // Afterwards the same switch turns capture on, and both say so.
  ASSERT_NO_FATAL_FAILURE(test::switchCaptureOnInSheet(a11y));
  ASSERT_TRUE(a11y.waitFor(kStatusBar, std::string("Tracking \u00b7 ") + kWindowClass)) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
  toggle = a11y.waitFor(kToggleButton, "Automated capture");
  ASSERT_TRUE(toggle) << a11y.describe();
  EXPECT_TRUE(toggle->checked);
  close(bundle);
}

TEST_F(CaptureBundleTest, WithoutLogindCaptureNeedsAttentionAndTheLogSaysWhy) {
  Bundle bundle(environment("alone.sock"));
  const fs::path profile = open(bundle, "alone.sock");
  Accessibility a11y;
  ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
  ASSERT_NO_FATAL_FAILURE(test::switchCaptureOnInSheet(a11y));
  EXPECT_TRUE(a11y.waitFor(kStatusBar, "Tracking needs attention")) << a11y.describe();
  close(bundle);
  const std::string log = fileText(profile / "quillvane.log");
  EXPECT_THAT(log, HasSubstr("Automated tracking event=runtime.blocked mode=appOnly reason=session_unavailable "
                             "incident=desktop-1"));
  EXPECT_TRUE(journalRows(profile / "autotracking").empty());
}

}  // namespace
}  // namespace qv
