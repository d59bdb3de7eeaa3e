// The waiting and failure screens built and bound to their controllers.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/main_loop_messenger.h"
#include "quillvane/platform/testing/fake_platform_end.h"
#include "quillvane/screens/startup/startup_failure_page.h"
#include "quillvane/screens/startup/startup_waiting_page.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

std::vector<std::string> buttonLabels(Gtk::FlowBox& row) {
  std::vector<std::string> labels;
  for (Gtk::Widget* child : row.get_children()) {
    auto* wrapper = dynamic_cast<Gtk::FlowBoxChild*>(child);
    auto* button = wrapper ? dynamic_cast<Gtk::Button*>(wrapper->get_child()) : nullptr;
    if (button != nullptr) labels.push_back(button->get_label());
  }
  return labels;
}

bool hasClass(Gtk::Widget& widget, const char* name) { return widget.get_style_context()->has_class(name); }

class StartupScreensTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  std::unique_ptr<StartupFailurePage> failurePage(StartupFailure failure, bool withRetry) {
    std::function<void()> retry;
    if (withRetry) retry = [this] { ++retries_; };
    return std::make_unique<StartupFailurePage>(std::make_unique<StartupFailurePageController>(
        failure, [this] { ++closes_; }, retry, environment_, launcher_, "https://docs.example/linux"));
  }

  void show(Gtk::Widget& page) {
    window_.add(page);
    window_.showAndWait();
  }

  engine::MainLoopMessenger messenger_;
  platform::testing::FakePlatformEnd plugin_{messenger_, "quillvane/url_launcher"};
  platform::UrlLauncherClient launcher_{messenger_};
  FakeEnvironment environment_;
  testing::TestWindow window_;
  int retries_ = 0;
  int closes_ = 0;
};

TEST_F(StartupScreensTest, WhatFailedStandsBeneathThePageTextsAndAboveTheButtons) {
  const std::string detail = "Quillvane cannot write to the folder /home/a/.config/quillvane (Read-only file system).";
  StartupFailurePage page(std::make_unique<StartupFailurePageController>(
      StartupFailure::initialization, [] {}, nullptr, environment_, launcher_, "https://docs.example/linux", detail));
  show(page);
  EXPECT_EQ(page.bodyLabel().get_text(),
            "Application setup failed. Close and reopen Quillvane. If this continues, contact support.");
  EXPECT_EQ(page.causeLabel().get_text(), detail);
  EXPECT_TRUE(page.causeLabel().get_mapped());
  EXPECT_TRUE(page.causeLabel().get_selectable());
  int x = 0;
  int bodyY = 0;
  int causeY = 0;
  int buttonsY = 0;
  page.bodyLabel().translate_coordinates(page, 0, 0, x, bodyY);
  page.causeLabel().translate_coordinates(page, 0, 0, x, causeY);
  page.buttonRow().translate_coordinates(page, 0, 0, x, buttonsY);
  EXPECT_LT(bodyY, causeY);
  EXPECT_LT(causeY, buttonsY);

  auto without = failurePage(StartupFailure::initialization, false);
  EXPECT_EQ(without->causeLabel().get_parent(), nullptr) << "no detail, no line";
}

TEST_F(StartupScreensTest, FailureButtonsDependOnRetryAndContent) {
  struct Case {
    StartupFailure failure;
    bool retry;
    std::vector<std::string> buttons;
    bool filledClose;
  };
  std::vector<Case> cases = {
      {StartupFailure::credentialStorageUnavailable, true, {"Try again", "Open help", "Close"}, false},
      {StartupFailure::credentialStorage, false, {"Open help", "Close"}, true},
      {StartupFailure::initialization, true, {"Try again", "Close"}, false},
      {StartupFailure::initialization, false, {"Close"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(toString(c.failure)) + (c.retry ? " with retry" : ""));
    auto page = failurePage(c.failure, c.retry);
    EXPECT_EQ(buttonLabels(page->buttonRow()), c.buttons);
    EXPECT_EQ(hasClass(page->closeButton(), "qv-filled"), c.filledClose);
    EXPECT_EQ(hasClass(page->closeButton(), "qv-text"), !c.filledClose);
    if (c.retry) {
      EXPECT_TRUE(hasClass(page->tryAgainButton(), "qv-filled"));
    }
    EXPECT_EQ(page->title(), "Quillvane startup");
    EXPECT_EQ(page->locale(), "en-US");
  }
}

TEST_F(StartupScreensTest, TryAgainDisablesItselfAndShowsTheCheckingRow) {
  auto page = failurePage(StartupFailure::credentialStorageCancelled, true);
  show(*page);
  EXPECT_FALSE(page->checkingRow().get_visible());
  EXPECT_TRUE(page->tryAgainButton().get_sensitive());

  page->tryAgainButton().clicked();
  page->tryAgainButton().clicked();
  EXPECT_EQ(retries_, 1);
  EXPECT_FALSE(page->tryAgainButton().get_sensitive());
  EXPECT_TRUE(page->checkingRow().get_visible());
  auto children = page->checkingRow().get_children();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_TRUE(dynamic_cast<Gtk::Spinner*>(children[0])->property_active());
  EXPECT_EQ(dynamic_cast<Gtk::Label*>(children[1])->get_text(), "Checking credential storage…");
}

TEST_F(StartupScreensTest, LinuxContentShowsTitleBodySelectableCommandAndNote) {
  auto page = failurePage(StartupFailure::snapPasswordManagerDisconnected, true);
  EXPECT_EQ(page->titleLabel().get_text(), "Allow keyring access");
  EXPECT_EQ(page->bodyLabel().get_text(),
            "Your desktop has no secrets portal, so the Quillvane Snap needs permission to use your desktop keyring. "
            "Run this command in a terminal, then choose Try again.");
  ASSERT_EQ(page->commandLabels().size(), 1u);
  EXPECT_EQ(page->commandLabels()[0]->get_text(), "sudo snap connect quillvane:password-manager-service");
  EXPECT_TRUE(page->commandLabels()[0]->get_selectable());
  EXPECT_TRUE(hasClass(*page->commandLabels()[0], "qv-code"));
  EXPECT_EQ(page->detailLabels().back()->get_text(), linuxClosingNote(true));
}

TEST_F(StartupScreensTest, SnapProfileAccessOutsideTheSnapHasNoCommands) {
  auto outside = failurePage(StartupFailure::snapProfileAccess, false);
  EXPECT_TRUE(outside->commandLabels().empty());
  environment_.set("SNAP_NAME", "quillvane");
  environment_.set("SNAP", "/snap/quillvane/7");
  auto inside = failurePage(StartupFailure::snapProfileAccess, false);
  ASSERT_EQ(inside->commandLabels().size(), 2u);
  EXPECT_EQ(inside->commandLabels()[1]->get_text(), "snap connections quillvane");
}

TEST_F(StartupScreensTest, OpenHelpAndCloseReachTheirActions) {
  auto page = failurePage(StartupFailure::credentialStorageUnavailable, false);
  page->openHelpButton().clicked();
  ASSERT_TRUE(testing::runUntil([&] { return !plugin_.calls().empty(); }));
  EXPECT_EQ(plugin_.lastCall().arguments,
            (engine::Value{{"url", "https://docs.example/linux#gnome-and-other-desktops-install-gnome-keyring"}}));
  page->closeButton().clicked();
  EXPECT_EQ(closes_, 1);
}

TEST_F(StartupScreensTest, WaitingPageShowsWhatItsUseAsks) {
  struct Case {
    StartupWaitingPageController controller;
    bool hint;
    bool bar;
  };
  std::vector<Case> cases = {
      {StartupWaitingPageController::openingQuillvane(), true, true},
      {StartupWaitingPageController::closing(ThemeMode::dark), false, true},
      {StartupWaitingPageController::closeFailed(ThemeMode::light), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.controller.message());
    StartupWaitingPage page(c.controller);
    EXPECT_EQ(page.headline().get_text(), c.controller.message());
    EXPECT_TRUE(hasClass(page.headline(), "qv-headline"));
    EXPECT_EQ(page.profileHint().get_parent() != nullptr, c.hint);
    EXPECT_EQ(page.keyringNote().get_parent() != nullptr, c.hint);
    EXPECT_EQ(page.progressBar().get_parent() != nullptr, c.bar);
    EXPECT_EQ(page.themeMode(), c.controller.themeMode());
    EXPECT_EQ(page.title(), "Quillvane startup");
  }
  StartupWaitingPage opening(StartupWaitingPageController::openingQuillvane());
  EXPECT_EQ(opening.progressBar().get_accessible()->get_name(),
            "Opening your profile…");
}

TEST_F(StartupScreensTest, WaitingContentIsAtMost380WideAndCentred) {
  window_.set_default_size(900, 720);
  StartupWaitingPage page(StartupWaitingPageController::openingQuillvane());
  show(page);
  ASSERT_TRUE(testing::runUntil([&] { return page.get_allocated_width() == 900; }));
  Gtk::Widget& headline = page.headline();
  Gtk::Widget* column = headline.get_parent();
  EXPECT_LE(column->get_allocated_width(), 380);
  int x = 0;
  int y = 0;
  column->translate_coordinates(page, 0, 0, x, y);
  EXPECT_NEAR(x + column->get_allocated_width() / 2.0, 450, 2);
  EXPECT_GT(y, 200) << "centred vertically";
}

}  // namespace
}  // namespace qv
