// Renders the start-up, closing and recovery screens at the window's size in
// both themes into <build>/screenshots/<screen>-<theme>.png for review.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/async/sleep.h"
#include "base/async/virtual_scheduler.h"
#include "engine/main_loop_messenger.h"
#include "quillvane/platform/testing/fake_platform_end.h"
#include "quillvane/screens/session_recovery/session_recovery_page.h"
#include "quillvane/screens/startup/startup_failure_page.h"
#include "quillvane/screens/startup/startup_waiting_page.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

Task<void> failingRecovery() {
  co_await sleepFor(std::chrono::seconds(1));
  throw std::runtime_error("Could not return");
}

class ScreenScreenshotsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  // Shows `page` in an offscreen window of the application's size and saves
  // what it draws.
  std::filesystem::path capture(Gtk::Widget& page, const std::string& name, const std::function<void()>& before = {}) {
    Gtk::OffscreenWindow window;
    window.set_size_request(396, 720);
    window.add(page);
    window.show_all();
    EXPECT_TRUE(testing::runUntil([&] { return page.get_allocated_height() == 720; }));
    if (before) before();
    testing::waitForFrames(page, 4);
    Glib::RefPtr<Gdk::Pixbuf> pixels = window.get_pixbuf();
    EXPECT_TRUE(pixels);
    std::filesystem::path file = testing::screenshotDirectory() / (name + ".png");
    if (pixels) pixels->save(file.string(), "png");
    window.remove();
    return file;
  }

  std::unique_ptr<StartupFailurePage> failurePage(StartupFailure failure, bool withRetry) {
    std::function<void()> retry;
    if (withRetry) retry = [] {};
    return std::make_unique<StartupFailurePage>(
        std::make_unique<StartupFailurePageController>(failure, [] {}, retry, environment_, launcher_));
  }

  static std::string themeName(ThemeMode mode) { return mode == ThemeMode::dark ? "dark" : "light"; }

  engine::MainLoopMessenger messenger_;
  platform::testing::FakePlatformEnd plugin_{messenger_, "quillvane/url_launcher"};
  platform::UrlLauncherClient launcher_{messenger_};
  FakeEnvironment environment_{{{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}};
};

TEST_F(ScreenScreenshotsTest, WaitingClosingAndCloseFailedScreens) {
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    StartupWaitingPage opening(StartupWaitingPageController::openingQuillvane());
    opening.setThemeMode(mode);
    EXPECT_TRUE(std::filesystem::exists(capture(opening, "waiting-" + themeName(mode))));
    StartupWaitingPage closing(StartupWaitingPageController::closing(mode));
    EXPECT_TRUE(std::filesystem::exists(capture(closing, "closing-" + themeName(mode))));
    StartupWaitingPage failed(StartupWaitingPageController::closeFailed(mode));
    EXPECT_TRUE(std::filesystem::exists(capture(failed, "close-failed-" + themeName(mode))));
  }
}

TEST_F(ScreenScreenshotsTest, FailureScreens) {
  struct Shot {
    std::string name;
    StartupFailure failure;
    bool retry;
  };
  std::vector<Shot> shots = {
      {"failure", StartupFailure::credentialStorageUnavailable, true},
      {"failure-snap", StartupFailure::snapPasswordManagerDisconnected, false},
      {"failure-setup", StartupFailure::initialization, false},
  };
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    for (const Shot& shot : shots) {
      auto page = failurePage(shot.failure, shot.retry);
      page->setThemeMode(mode);
      EXPECT_TRUE(std::filesystem::exists(capture(*page, shot.name + "-" + themeName(mode))));
    }
    StartupFailurePage detailed(std::make_unique<StartupFailurePageController>(
        StartupFailure::initialization, [] {}, nullptr, environment_, launcher_, kLinuxCredentialHelpPage,
        "Quillvane cannot write to the folder /home/alice/.config/quillvane (Read-only file system)."));
    detailed.setThemeMode(mode);
    EXPECT_TRUE(std::filesystem::exists(capture(detailed, "failure-setup-detail-" + themeName(mode))));
    auto retrying = failurePage(StartupFailure::credentialStorageTimeout, true);
    retrying->setThemeMode(mode);
    capture(*retrying, "failure-retrying-" + themeName(mode), [&] { retrying->tryAgainButton().clicked(); });
  }
}

TEST_F(ScreenScreenshotsTest, RecoveryScreen) {
  VirtualScheduler scheduler;
  ScopedScheduler use(scheduler);
  MaterialTheme material;
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    AppFrame frame("", material.light(), material.dark(), mode);
    SessionRecoveryPage page(std::make_unique<SessionRecoveryPageController>(
        "initializing account services: StateError", [] { return failingRecovery(); }));
    frame.add(page);
    EXPECT_TRUE(std::filesystem::exists(capture(frame, "recovery-" + themeName(mode))));

    AppFrame failedFrame("", material.light(), material.dark(), mode);
    SessionRecoveryPage failed(std::make_unique<SessionRecoveryPageController>(
        "initializing account services: StateError", [] { return failingRecovery(); }));
    failedFrame.add(failed);
    capture(failedFrame, "recovery-failed-" + themeName(mode), [&] {
      failed.recoverButton().clicked();
      scheduler.advance(std::chrono::seconds(1));
      failed.details().set_expanded(true);
    });
  }
}

}  // namespace
}  // namespace qv
