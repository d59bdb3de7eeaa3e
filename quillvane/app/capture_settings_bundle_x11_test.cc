// "Automated capture settings" and the guided set-up in the real bundle, as
// a person meets them: an X11 session under the fake window manager with
// the fake logind on a private system bus (or without it), or a GNOME
// Wayland session served by the fake host-integration service on its port
// (or missing its token file), worked with the pointer over the
// accessibility bus; the profile's files are read from its directory.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/time/iso8601.h"
#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/store_rows.h"
#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"
#include "testing/fakes/logind/fake_logind.h"
#include "testing/fakes/temp_dir.h"
#include "testing/spawned_program.h"
#include "testing/test_paths.h"
#include "quillvane_autotracking/reobservation_test_support.h"
#include "tracking_linux_host_integration/loopback_protocol.h"
#include "tracking_runtime/capture_runtime_test_support.h"
#include "tracking_storage/screenshot_side_cache_store.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::kLabel;
using test::kPushButton;
using test::kToggleButton;
using test::movePointer;
using test::Node;
using test::runXdotool;
using test::X11Client;

constexpr char kSession[] = "c2";

class CaptureSettingsBundleTest : public ::testing::Test {
 protected:
  CaptureSettingsBundleTest() {
    fs::create_directories(home_.path() / "sockets");
    fs::permissions(home_.path() / "sockets", fs::perms::owner_all, fs::perm_options::replace);
    xterm_ = wm_.addWindow(test::windowSpecFromArgument("XTerm:release notes"));
  }

  void startLogind() { logind_ = test::startFakeLogindForThisUser(bus_, kSession); }

  std::map<std::string, std::string> environment(const std::string& socket) const {
    return test::x11SessionEnvironment(home_.path(), socket, kSession);
  }

  // A GNOME Wayland session; the window itself is still drawn on X11.
  std::map<std::string, std::string> gnomeEnvironment(const std::string& socket, const fs::path& token) const {
    std::map<std::string, std::string> variables = test::bundleEnvironment(home_.path(), socket);
    variables.insert({{"XDG_SESSION_TYPE", "wayland"},
                      {"XDG_CURRENT_DESKTOP", "GNOME"},
                      {"WAYLAND_DISPLAY", ""},
                      {"QUILLVANE_HOST_INTEGRATION_TOKEN_FILE", token.string()}});
    return variables;
  }

  // The host-integration service on its fixed port, with a hello that
  // capture takes as healthy, browser accessibility off and a reader
  // present; null when the port is taken (outside the test session's own
  // network).
  std::unique_ptr<qv::testing::SpawnedProgram> startHostIntegration(const fs::path& token) {
    const fs::path script = home_.path() / "host-integration.json";
    std::ofstream(script) << R"({"keepEarlierConnections":true,
        "hello":{"capabilities":{"supportsWorkspaceTracking":true,"supportsFullscreenTracking":true,
                                 "supportsUrlTracking":true}},
        "accessibility":{"enabled":false,"readerAvailable":true}})";
    auto service = std::make_unique<qv::testing::SpawnedProgram>(qv::testing::SpawnOptions{
        {(qv::testing::buildDirectory() / "tools" / "fake_host_integration").string(), "--port",
         std::to_string(tracking::kDefaultLoopbackPort), "--token", token.string(), "--script", script.string()}});
    if (!service->readLineWhere(
            [](const std::string& text) { return text.find("listening on 127.0.0.1:") != std::string::npos; },
            std::chrono::seconds(30))) {
      return nullptr;
    }
    return service;
  }

  // From the page's switch through the guided set-up, screenshots consented
  // to, to the X11 readiness step.
  static void switchOnWithScreenshots(Accessibility& a11y, Bundle& bundle) {
  ASSERT_NO_FATAL_FAILURE(clickLast(a11y, kToggleButton, "Automated capture"));
  ASSERT_TRUE(shows(a11y, "Review captured activity")) << a11y.describe() << bundle.output();
  ASSERT_NO_FATAL_FAILURE(clickLast(a11y, kPushButton, "Next"));
  ASSERT_TRUE(shows(a11y, "Choose screenshot capture")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(clickLast(a11y, kToggleButton, "Capture active-window screenshots"));
  ASSERT_TRUE(shows(a11y, "Screenshot consent saved separately for this profile.")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(clickLast(a11y, kPushButton, "Next"));
  ASSERT_TRUE(shows(a11y, "Linux X11")) << a11y.describe();
  }

  // From the page's switch through the guided set-up to its readiness step.
  void switchOnAndReachReadiness(Accessibility& a11y) {
    ASSERT_NO_FATAL_FAILURE(clickLast(a11y, kToggleButton, "Automated capture"));
    ASSERT_NO_FATAL_FAILURE(nextToReadiness(a11y));
  }
  void nextToReadiness(Accessibility& a11y) {
    ASSERT_TRUE(shows(a11y, "Review captured activity")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(clickLast(a11y, kPushButton, "Next"));
    ASSERT_TRUE(shows(a11y, "Choose screenshot capture")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(clickLast(a11y, kPushButton, "Next"));
    ASSERT_TRUE(shows(a11y, "GNOME Wayland")) << a11y.describe();
  }

  fs::path open(Bundle& bundle, const std::string& socket) { return test::openedProfile(bundle, home_.path(), socket); }

  static void clickOn(Accessibility& a11y, const Node& node) { ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, node)); }
  // The last match: in the set-up over the page, the set-up's.
  static void clickLast(Accessibility& a11y, unsigned role, const std::string& name) {
    // A page sliding in reports no usable place until it has settled.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::optional<Node> node = a11y.findLast(role, name);
      std::optional<std::array<int, 4>> box = node ? a11y.extents(*node) : std::nullopt;
      if (box && (*box)[0] >= 0 && (*box)[1] >= 0 && (*box)[2] > 0 && (*box)[3] > 0) {
        clickOn(a11y, *node);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "no \"" << name << "\" to press in\n" << a11y.describe();
  }
  // Turns the wheel over the window until the object's middle is inside it,
  // then clicks it.
  void reveal(Accessibility& a11y, unsigned role, const std::string& name, pid_t pid) {
    const std::array<int, 4> frame = x11_.geometryOf(x11_.waitForWindow(pid));
    const int bottom = frame[1] + frame[3];
    for (int attempt = 0; attempt < 20; ++attempt) {
      // Only what shows is on the accessibility bus.
      std::optional<Node> node = a11y.findLast(role, name);
      std::optional<std::array<int, 4>> box = node ? a11y.extents(*node) : std::nullopt;
      if (box && (*box)[1] > frame[1] + 60 && (*box)[1] + (*box)[3] < bottom - 4) {
        // The wheel scrolls smoothly: press only once the place holds still.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        if (a11y.extents(*node) == box) {
          clickOn(a11y, *node);
          return;
        }
        continue;
      }
      ASSERT_TRUE(movePointer(frame[0] + frame[2] / 2, frame[1] + frame[3] / 2));
      ASSERT_TRUE(runXdotool({"click", "--repeat", "3", "--delay", "50", "5"}));
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    FAIL() << "\"" << name << "\" never came into view in\n" << a11y.describe();
  }

  // Back to the top of the page under the pointer.
  void scrollToTop(pid_t pid) {
    const std::array<int, 4> frame = x11_.geometryOf(x11_.waitForWindow(pid));
    ASSERT_TRUE(movePointer(frame[0] + frame[2] / 2, frame[1] + frame[3] / 2));
    // What shows next is waited for by the caller: only what shows is on
    // the accessibility bus.
    ASSERT_TRUE(runXdotool({"click", "--repeat", "30", "--delay", "30", "4"}));
  }

  void openSettingsPage(Accessibility& a11y, pid_t pid) {
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Export to CSV")) << "the sheet is not open in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(reveal(a11y, kPushButton, "Capture settings and status", pid));
    ASSERT_TRUE(a11y.waitFor(kLabel, "Automated capture settings")) << a11y.describe();
  }

  static bool shows(Accessibility& a11y, const std::string& text) { return a11y.waitFor(kLabel, text).has_value(); }

  // The page greys its capture switch out while the switch's action runs
  // (the set-up included) and redraws it once the action has ended.
  static void waitForSwitchAtRest(Accessibility& a11y, bool on) {
    ASSERT_TRUE(Accessibility::eventually([&] {
      std::optional<Node> toggle = a11y.findLast(kToggleButton, "Automated capture");
      return toggle && toggle->checked == on && a11y.sensitive(*toggle);
    })) << "the capture switch never came to rest " << (on ? "on" : "off") << " in\n" << a11y.describe();
  }

  test::PrivateSystemBus bus_;
  std::unique_ptr<test::FakeLogind> logind_;
  test::FakeEwmhWindowManager wm_;
  std::uint32_t xterm_ = 0;
  test::TempDir home_;
  X11Client x11_;
};

TEST_F(CaptureSettingsBundleTest, SwitchedOnFromThePageTheGuidedSetUpRunsOnceAndClearingDataRestartsCapture) {
  startLogind();
  Bundle bundle(environment("settings.sock"));
  const fs::path profile = open(bundle, "settings.sock");
  Accessibility a11y;
  ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
  ASSERT_NO_FATAL_FAILURE(openSettingsPage(a11y, bundle.pid()));

  ASSERT_NO_FATAL_FAILURE(switchOnWithScreenshots(a11y, bundle));
  EXPECT_TRUE(shows(a11y, "Activity capture: Ready")) << a11y.describe();
  EXPECT_TRUE(shows(a11y, "System permission: Not required"));
  EXPECT_FALSE(a11y.find(kLabel, [](const std::string& text) { return text.starts_with("Host component"); }));
  ASSERT_NO_FATAL_FAILURE(clickLast(a11y, kPushButton, "Finish"));
  ASSERT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& text) { return text == "Complete setup"; }))
      << a11y.describe();

  // Off and on again: the completed set-up is not offered again. The page
  // takes input once the switch's action has ended with the set-up.
  ASSERT_TRUE(shows(a11y, "Status: Running")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(waitForSwitchAtRest(a11y, true));
  ASSERT_NO_FATAL_FAILURE(clickLast(a11y, kToggleButton, "Automated capture"));
  ASSERT_TRUE(shows(a11y, "Status: Off")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(waitForSwitchAtRest(a11y, false));
  ASSERT_NO_FATAL_FAILURE(clickLast(a11y, kToggleButton, "Automated capture"));
  ASSERT_TRUE(shows(a11y, "Status: Running")) << a11y.describe();
  // An offered set-up would hold the switch's action open: once it has
  // ended, the set-up would be showing.
  ASSERT_NO_FATAL_FAILURE(waitForSwitchAtRest(a11y, true));
  EXPECT_FALSE(a11y.find(kLabel, [](const std::string& text) { return text == "Review captured activity"; }));

  // Replayed, it starts afresh over the tracker.
  ASSERT_NO_FATAL_FAILURE(reveal(a11y, kPushButton, "Replay automated capture setup", bundle.pid()));
  ASSERT_TRUE(shows(a11y, "Review captured activity")) << a11y.describe() << bundle.output();
  ASSERT_NO_FATAL_FAILURE(clickLast(a11y, kPushButton, "Later"));
  ASSERT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& text) { return text == "Review captured activity"; }));

  ASSERT_NO_FATAL_FAILURE(openSettingsPage(a11y, bundle.pid()));
  const fs::path storage = profile / "autotracking";
  ASSERT_TRUE(fs::exists(storage));
  { std::ofstream(storage / "marker") << "kept"; }
  ASSERT_NO_FATAL_FAILURE(reveal(a11y, kPushButton, "Clear local automated tracking data", bundle.pid()));
  ASSERT_TRUE(a11y.waitFor(kPushButton, "Clear local data")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(clickLast(a11y, kPushButton, "Cancel"));
  ASSERT_TRUE(a11y.waitUntilGone(kPushButton, [](const std::string& text) { return text == "Clear local data"; }))
      << "Cancel leaves the dialog open in\n" << a11y.describe();
  EXPECT_TRUE(fs::exists(storage / "marker")) << "Cancel keeps every file";

  ASSERT_NO_FATAL_FAILURE(reveal(a11y, kPushButton, "Clear local automated tracking data", bundle.pid()));
  ASSERT_NO_FATAL_FAILURE(clickLast(a11y, kPushButton, "Clear local data"));
  ASSERT_NO_FATAL_FAILURE(scrollToTop(bundle.pid()));
  EXPECT_TRUE(shows(a11y, "1 capture interruption recorded. Capture is running; no action is needed for past "
                          "interruptions."))
      << a11y.describe() << bundle.output();
  EXPECT_FALSE(fs::exists(storage / "marker")) << "the profile's automated tracking data is gone";
  test::closeBundle(x11_, bundle);
}

bool namesTheProgram(const std::optional<std::string>& text) {
  if (!text) return false;
  std::string lower = *text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("quillvane") != std::string::npos;
}

// The program's own windows in front (its main window, then the person's
// terminal) leave neither a subject in the journal nor a picture in the
// screenshot cache, and no suggestion names them.
TEST_F(CaptureSettingsBundleTest, TheProgramsOwnWindowsAreNeitherSuggestedNorPhotographed) {
  startLogind();
  Bundle bundle(environment("own.sock"));
  const fs::path profile = open(bundle, "own.sock");
  const fs::path storage = profile / "autotracking";
  Accessibility a11y;
  ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
  ASSERT_NO_FATAL_FAILURE(openSettingsPage(a11y, bundle.pid()));
  ASSERT_NO_FATAL_FAILURE(switchOnWithScreenshots(a11y, bundle));
  ASSERT_NO_FATAL_FAILURE(clickLast(a11y, kPushButton, "Finish"));
  ASSERT_TRUE(shows(a11y, "Status: Running")) << a11y.describe() << bundle.output();
  const Instant startedAt = SystemClock::instance().now();

  // The window manager brings the program's window to the front, then the
  // person's terminal. Meanwhile the journal and the screenshot index are
  // read as another process reads them: read-only beside the writer, both in
  // write-ahead-log mode, so the writer is never locked out.
  const fs::path journal = storage / "raw" / "events.sqlite";
  const fs::path index = storage / "screenshots" / "index.sqlite";
  char terminal[16];
  std::snprintf(terminal, sizeof terminal, "0x%x", xterm_);
  // When the window was first journaled in front, after capture came on.
  auto journaledInFront = [&](const std::string& subject) -> std::optional<Instant> {
    const std::string where = subject.empty() ? "subject_app_id IS NULL" : "subject_app_id = '" + subject + "'";
    const std::vector<test::StoreRow> rows = test::storeRows(
        journal, "SELECT observed_at_epoch_us FROM raw_event_journal WHERE event_type = 'focusChanged' AND " + where +
                     " AND observed_at_epoch_us >= " + std::to_string(startedAt.micros()) +
                     " ORDER BY observed_at_epoch_us LIMIT 1");
    if (rows.empty()) return std::nullopt;
    return Instant::fromMicros(std::stoll(rows.front().front()));
  };
  auto photographed = [&](const std::string& window) {
    return !test::storeRows(index, "SELECT cache_key FROM screenshot_cache WHERE status = 'captured' AND "
                                   "window_uuid = '" + window + "'")
                .empty();
  };
  const Duration settle = autotracking::QuillvaneAutotrackingPresetConfiguration::defaults()
                              .tuningFor(autotracking::QuillvaneAutotrackingReviewPresetId::balanced)
                              .screenshotSettleDelay();
  const auto own = static_cast<std::uint32_t>(x11_.waitForWindow(bundle.pid()));
  wm_.activate(own);
  std::optional<Instant> ownInFront;
  ASSERT_TRUE(Accessibility::eventually([&] { return (ownInFront = journaledInFront("")).has_value(); }))
      << "the program's own window was never journaled in front";
  // It stays in front past the settle delay and the next tick, as the
  // journal dates it: a picture of it would be taken by then.
  ASSERT_TRUE(Accessibility::eventually(
      [&] { return SystemClock::instance().now() - *ownInFront > settle + std::chrono::seconds(1); }));
  wm_.activate(xterm_);
  ASSERT_TRUE(Accessibility::eventually([&] { return journaledInFront("XTerm").has_value(); }))
      << "the terminal was never journaled in front";
  ASSERT_TRUE(Accessibility::eventually([&] { return photographed(terminal); }))
      << "the terminal was never photographed, so the test proves nothing";
  test::closeBundle(x11_, bundle);

  auto rows = [&] { return tracking::testing_support::journalRows(storage); };
  auto described = [&] {
    std::string text;
    for (const tracking::RawActivityEvent& row : rows()) {
      text += row.eventId + " " + std::string(enumName(row.eventType)) + " " + row.subjectAppId.value_or("-") + " " +
              formatIso8601Utc(row.observedAt, 3) + "\n";
    }
    return text + "capture on at " + formatIso8601Utc(startedAt, 3);
  };
  std::optional<Instant> ownAt;
  std::optional<Instant> terminalAt;
  for (const tracking::RawActivityEvent& row : rows()) {
    if (row.observedAt < startedAt || row.eventType != tracking::CollectorEventType::focusChanged) continue;
    if (!row.subjectAppId && !ownAt) ownAt = row.observedAt;
    if (row.subjectAppId == "XTerm" && ownAt) terminalAt = row.observedAt;
  }
  // Its time is journaled without what it shows, and the terminal after it.
  ASSERT_TRUE(ownAt && terminalAt) << described();

  auto frames = [&] {
    std::vector<tracking::ScreenshotReference> references;
    if (!fs::exists(index)) return references;
    tracking::ScreenshotSideCacheStore cache =
        tracking::ScreenshotSideCacheStore::file(index, tracking::FileScreenshotCacheBackend(storage / "screenshots", "jpg"));
    references = cache.capturedReferences();
    cache.close();
    return references;
  };
  const std::vector<tracking::ScreenshotReference> taken = frames();
  ASSERT_TRUE(std::any_of(taken.begin(), taken.end(),
                          [&](const tracking::ScreenshotReference& frame) { return frame.windowUuid == terminal; }))
      << "the terminal was never photographed, so the test proves nothing";
  for (const auto& frame : taken) EXPECT_EQ(frame.windowUuid, terminal) << frame.cacheKey;
  for (const tracking::RawActivityEvent& row : rows()) {
    EXPECT_FALSE(namesTheProgram(row.subjectAppId) || namesTheProgram(row.subjectAppNameRaw) ||
                 namesTheProgram(row.subjectWindowTitleRaw) || namesTheProgram(row.payloadJson))
        << row.eventId;
  }

  const Instant now = SystemClock::instance().now();
  const std::vector<tracking::FinalTimeEntryDraft> drafts = autotracking::reobservation_test::suggestedDrafts(
      storage, autotracking::QuillvaneAutotrackingPresetConfiguration::defaults().tuningFor(
                   autotracking::QuillvaneAutotrackingReviewPresetId::balanced),
      startedAt - std::chrono::hours(1), now + std::chrono::minutes(1), now);
  ASSERT_FALSE(drafts.empty());
  for (const tracking::FinalTimeEntryDraft& draft : drafts) {
    EXPECT_FALSE(namesTheProgram(draft.description)) << draft.description;
  }
  EXPECT_EQ(drafts.back().description, "Review work in XTerm (app)");
}

TEST_F(CaptureSettingsBundleTest, WithoutLogindCaptureIsBlockedUntilRetriedOnceLogindAnswers) {
  Bundle bundle(environment("blocked.sock"));
  open(bundle, "blocked.sock");
  Accessibility a11y;
  ASSERT_TRUE(a11y.attach(bundle.pid()));
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
  ASSERT_NO_FATAL_FAILURE(openSettingsPage(a11y, bundle.pid()));
  ASSERT_NO_FATAL_FAILURE(clickLast(a11y, kToggleButton, "Automated capture"));
  ASSERT_TRUE(shows(a11y, "Review captured activity")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(clickLast(a11y, kPushButton, "Later"));
  ASSERT_TRUE(shows(a11y, "Status: Blocked")) << a11y.describe() << bundle.output();

  startLogind();
  ASSERT_NO_FATAL_FAILURE(reveal(a11y, kPushButton, "Check again and retry capture", bundle.pid()));
  EXPECT_TRUE(a11y.waitUntilGone(kPushButton, [](const std::string& text) { return text == "Check again and retry capture"; }))
      << "running capture needs no retry";
  ASSERT_NO_FATAL_FAILURE(scrollToTop(bundle.pid()));
  EXPECT_TRUE(shows(a11y, "Status: Running")) << a11y.describe() << bundle.output();
  test::closeBundle(x11_, bundle);
}

TEST_F(CaptureSettingsBundleTest, OnGnomeWaylandTheSetUpShowsTheHostAndItsLossAndEnablesBrowserAddresses) {
  const fs::path token = home_.path() / "auth-token";
  std::unique_ptr<qv::testing::SpawnedProgram> service = startHostIntegration(token);
  if (!service) GTEST_SKIP() << "the service's port is taken on this machine";
  Bundle bundle(gnomeEnvironment("gnome.sock", token));
  open(bundle, "gnome.sock");
  Accessibility a11y;
  ASSERT_TRUE(a11y.attach(bundle.pid()));
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
  ASSERT_NO_FATAL_FAILURE(openSettingsPage(a11y, bundle.pid()));
  ASSERT_NO_FATAL_FAILURE(switchOnAndReachReadiness(a11y));
  EXPECT_TRUE(shows(a11y, "Activity capture: Ready")) << a11y.describe() << bundle.output();
  EXPECT_TRUE(shows(a11y, "Host component: Healthy"));
  EXPECT_TRUE(shows(a11y, "GNOME Shell extension: Healthy"));
  EXPECT_TRUE(shows(a11y, "System permission: Not required"));
  EXPECT_FALSE(a11y.find(kLabel, [](const std::string& text) { return text == "This build cannot start host setup."; }));

  // Browser addresses are offered, and once enabled the service reports them ready.
  ASSERT_TRUE(shows(a11y, "Browser web addresses (optional): Setup available")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(clickLast(a11y, kPushButton, "Enable browser accessibility"));
  EXPECT_TRUE(shows(a11y, "Browser web addresses (optional): Ready")) << a11y.describe() << service->output();
  EXPECT_TRUE(shows(a11y, "Firefox may respond immediately; Chromium may need a manual restart. Quillvane will not "
                          "restart a browser."));
  ASSERT_NO_FATAL_FAILURE(clickLast(a11y, kPushButton, "Finish"));
  ASSERT_TRUE(a11y.waitUntilGone(kLabel, [](const std::string& text) { return text == "Complete setup"; }))
      << a11y.describe();
  EXPECT_TRUE(shows(a11y, "Status: Running")) << a11y.describe();
  EXPECT_TRUE(shows(a11y, "Platform integration: Ready"));

  // The service stops: capture is blocked and the set-up tells the extension failed.
  service->stop();
  ASSERT_TRUE(shows(a11y, "Status: Blocked")) << a11y.describe() << bundle.output();
  EXPECT_TRUE(shows(a11y, "Platform integration: Activation failed"));
  ASSERT_NO_FATAL_FAILURE(reveal(a11y, kPushButton, "Replay automated capture setup", bundle.pid()));
  ASSERT_NO_FATAL_FAILURE(nextToReadiness(a11y));
  EXPECT_TRUE(shows(a11y, "Activity capture: Blocked")) << a11y.describe();
  EXPECT_TRUE(shows(a11y, "Host component: Healthy"));
  EXPECT_TRUE(shows(a11y, "GNOME Shell extension: Activation failed"));
  EXPECT_TRUE(shows(a11y, "This build cannot start host setup."));
  ASSERT_NO_FATAL_FAILURE(clickLast(a11y, kPushButton, "Later"));
  test::closeBundle(x11_, bundle);
}

TEST_F(CaptureSettingsBundleTest, OnGnomeWaylandWithoutTheTokenFileTheHostComponentIsMissing) {
  Bundle bundle(gnomeEnvironment("no-token.sock", home_.path() / "no-token"));
  open(bundle, "no-token.sock");
  Accessibility a11y;
  ASSERT_TRUE(a11y.attach(bundle.pid()));
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
  ASSERT_NO_FATAL_FAILURE(openSettingsPage(a11y, bundle.pid()));
  ASSERT_NO_FATAL_FAILURE(switchOnAndReachReadiness(a11y));
  EXPECT_TRUE(shows(a11y, "Host component: Missing")) << a11y.describe() << bundle.output();
  EXPECT_TRUE(shows(a11y, "GNOME Shell extension: Not verified"));
  EXPECT_TRUE(shows(a11y, "Activity capture: Blocked"));
  EXPECT_TRUE(shows(a11y, "This build cannot start host setup."));
  ASSERT_NO_FATAL_FAILURE(clickLast(a11y, kPushButton, "Later"));
  EXPECT_TRUE(shows(a11y, "Status: Blocked")) << a11y.describe();
  EXPECT_TRUE(shows(a11y, "Platform integration: Not installed"));
  test::closeBundle(x11_, bundle);
}

}  // namespace
}  // namespace qv
