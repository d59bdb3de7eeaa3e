#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/main_loop_messenger.h"
#include "quillvane/platform/testing/fake_platform_end.h"
#include "quillvane/screens/startup/startup_failure_page_controller.h"
#include "quillvane/screens/startup/startup_waiting_page_controller.h"

namespace qv {
namespace {

using engine::Value;

TEST(StartupWaitingPageControllerTest, EachUseShowsItsParts) {
  struct Case {
    StartupWaitingPageController controller;
    std::string message;
    bool hint;
    bool bar;
    ThemeMode mode;
    std::optional<std::string> progressLabel;
  };
  std::vector<Case> cases = {
      {StartupWaitingPageController::openingQuillvane(), "Opening Quillvane", true, true, ThemeMode::system,
       "Opening your profile…"},
      {StartupWaitingPageController::openingProfile(ThemeMode::dark), "Opening profile", false, true, ThemeMode::dark,
       "Opening profile"},
      {StartupWaitingPageController::closing(ThemeMode::light), "Closing Quillvane", false, true, ThemeMode::light,
       "Closing Quillvane"},
      {StartupWaitingPageController::closeFailed(ThemeMode::dark), "Quillvane could not close", false, false,
       ThemeMode::dark, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.controller.message(), c.message);
    EXPECT_EQ(c.controller.showsProfileHint(), c.hint);
    EXPECT_EQ(c.controller.showsProgressBar(), c.bar);
    EXPECT_EQ(c.controller.themeMode(), c.mode);
    EXPECT_EQ(c.controller.progressLabel(), c.progressLabel);
    EXPECT_EQ(c.controller.profileHint().has_value(), c.hint);
    EXPECT_EQ(c.controller.keyringNote().has_value(), c.hint);
  }
  EXPECT_EQ(StartupWaitingPageController::openingQuillvane().profileHint(), "Opening your profile…");
  EXPECT_EQ(StartupWaitingPageController::openingQuillvane().keyringNote(),
            "If your desktop asks to unlock your keyring or wallet, enter its password to continue.");
}

class StartupFailurePageControllerTest : public ::testing::Test {
 protected:
  std::unique_ptr<StartupFailurePageController> make(StartupFailure failure, bool withRetry) {
    std::function<void()> retry;
    if (withRetry) retry = [this] { ++retries_; };
    return std::make_unique<StartupFailurePageController>(
        failure, [this] { ++closes_; }, retry, environment_, launcher_, "https://docs.example/linux");
  }

  // The launcher's call travels over the main loop.
  // The answer travels back the same way; it is drained too, so no call is
  // left waiting when the test ends.
  void waitForLaunch() {
    for (int turn = 0; turn < 1000 && plugin_.calls().empty(); ++turn) g_main_context_iteration(nullptr, false);
    for (int turn = 0; turn < 1000 && g_main_context_pending(nullptr); ++turn) g_main_context_iteration(nullptr, false);
  }

  engine::MainLoopMessenger messenger_;
  platform::testing::FakePlatformEnd plugin_{messenger_, "quillvane/url_launcher"};
  platform::UrlLauncherClient launcher_{messenger_};
  FakeEnvironment environment_;
  int retries_ = 0;
  int closes_ = 0;
};

TEST_F(StartupFailurePageControllerTest, ButtonsFollowTheRetryAndTheContent) {
  struct Case {
    StartupFailure failure;
    bool retry;
    bool openHelp;
    CloseButtonStyle close;
  };
  std::vector<Case> cases = {
      {StartupFailure::credentialStorageUnavailable, true, true, CloseButtonStyle::text},
      {StartupFailure::credentialStorageSetup, false, true, CloseButtonStyle::filled},
      {StartupFailure::initialization, true, false, CloseButtonStyle::text},
      {StartupFailure::initialization, false, false, CloseButtonStyle::filled},
      {StartupFailure::snapProfileAccess, false, false, CloseButtonStyle::filled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(toString(c.failure)) + (c.retry ? " with retry" : ""));
    auto controller = make(c.failure, c.retry);
    EXPECT_EQ(controller->showsTryAgain(), c.retry);
    EXPECT_EQ(controller->showsOpenHelp(), c.openHelp);
    EXPECT_EQ(controller->closeStyle(), c.close);
    EXPECT_EQ(controller->linuxContent().has_value(), c.openHelp);
    EXPECT_NE(controller->linuxContent().has_value(), controller->otherContent().has_value());
  }
}

TEST_F(StartupFailurePageControllerTest, DesktopComesFromTheEnvironment) {
  environment_.set("XDG_CURRENT_DESKTOP", "ubuntu:KDE");
  auto controller = make(StartupFailure::credentialStorageUnavailable, true);
  EXPECT_EQ(controller->linuxContent()->helpAnchor, "kde-plasma-enable-kde-wallet");
}

TEST_F(StartupFailurePageControllerTest, SnapCommandsNeedTheApplicationsOwnSnap) {
  environment_.set("SNAP_NAME", "quillvane");
  environment_.set("SNAP", "");
  EXPECT_TRUE(make(StartupFailure::snapProfileAccess, false)->otherContent()->details.empty());
  environment_.set("SNAP", "/snap/quillvane/12");
  EXPECT_EQ(make(StartupFailure::snapProfileAccess, false)->otherContent()->details.size(), 4u);
}

TEST_F(StartupFailurePageControllerTest, TryAgainRunsOnceAndShowsTheCheckingRow) {
  auto controller = make(StartupFailure::credentialStorageTimeout, true);
  int changes = 0;
  Subscription listening = controller->retrying().addListener([&] { ++changes; });
  EXPECT_TRUE(controller->tryAgainEnabled());
  EXPECT_FALSE(controller->showsCheckingRow());

  controller->retry();
  controller->retry();
  EXPECT_EQ(retries_, 1);
  EXPECT_FALSE(controller->tryAgainEnabled());
  EXPECT_TRUE(controller->showsCheckingRow());
  EXPECT_EQ(changes, 1);
}

TEST_F(StartupFailurePageControllerTest, WithoutRetryTryAgainDoesNothing) {
  auto controller = make(StartupFailure::initialization, false);
  controller->retry();
  EXPECT_FALSE(controller->retrying().value());
}

TEST_F(StartupFailurePageControllerTest, FailingActionsAreContained) {
  auto controller = std::make_unique<StartupFailurePageController>(
      StartupFailure::initialization, [] { throw std::runtime_error("window gone"); },
      [] { throw std::runtime_error("pipeline gone"); }, environment_, launcher_);
  EXPECT_NO_THROW(controller->close());
  EXPECT_NO_THROW(controller->retry());
  EXPECT_TRUE(controller->retrying().value());
}

TEST_F(StartupFailurePageControllerTest, CloseRunsTheCloseAction) {
  auto controller = make(StartupFailure::credentialStorage, true);
  controller->close();
  EXPECT_EQ(closes_, 1);
  EXPECT_EQ(retries_, 0);
}

TEST_F(StartupFailurePageControllerTest, OpenHelpLaunchesTheHelpAddress) {
  auto controller = make(StartupFailure::snapPasswordManagerDisconnected, true);
  controller->openHelp();
  waitForLaunch();
  ASSERT_EQ(plugin_.calls().size(), 1u);
  EXPECT_EQ(plugin_.lastCall().method, "launch");
  EXPECT_EQ(plugin_.lastCall().arguments, (Value{{"url", "https://docs.example/linux#snap-allow-keyring-access"}}));
}

TEST_F(StartupFailurePageControllerTest, OpenHelpWithoutAnchorAndARefusalAreQuiet) {
  plugin_.fail("launch", "InvalidUrl", "refused");
  auto controller = make(StartupFailure::credentialStorage, false);
  EXPECT_NO_THROW(controller->openHelp());
  waitForLaunch();
  ASSERT_EQ(plugin_.calls().size(), 1u);
  EXPECT_EQ(plugin_.lastCall().arguments, (Value{{"url", "https://docs.example/linux"}}));
  for (int turn = 0; turn < 100; ++turn) g_main_context_iteration(nullptr, false);
}

}  // namespace
}  // namespace qv
