// "Automated capture settings" under Xvfb over the session's real
// coordinator and a profile's real preference file, worked with the
// pointer: the switches save the policy, controls follow the profile and
// the busy flag, retry shows only where it helps, the clear-data
// confirmation keeps or clears the profile's files, and a failing action
// shows the page's sentence and gives the controls back.
#include "quillvane/screens/tracking_settings/automated_tracking_settings_page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/async/completer.h"
#include "base/async/run.h"
#include "quillvane/screens/integrations/autotracking_privacy_rules_page.h"
#include "quillvane/screens/integrations/testing/privacy_gui_driver.h"
#include "quillvane/screens/integrations/testing/privacy_screen_world.h"

namespace qv::autotracking::test {
namespace {

namespace fs = std::filesystem;
using Page = AutomatedTrackingSettingsPage;

class SettingsPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv::testing::initGtkForTests(); }
  void TearDown() override {
    if (page_ && page_->confirmation()) page_->confirmation()->response(Gtk::RESPONSE_DELETE_EVENT);
    qv::testing::pumpEvents();
    if (window_.get_child() != nullptr) window_.remove();
    page_.reset();
    qv::testing::pumpEvents();
  }

  // The capture switch's callback as the tracker page gives it: through the
  // coordinator, answering when the test lets it.
  Task<void> switchCapture(bool on) {
    captureRequests.push_back(on);
    if (holdCapture) {
      Task<void> held = holdCapture->future();
      co_await std::move(held);
    }
    if (failCapture) throw std::runtime_error("refused");
    co_await world_.coordinator->setCaptureEnabled(on);
  }

  Page& show() {
    Page::Options options;
    std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator = world_.coordinator;
    options.coordinator = [coordinator] { return coordinator; };
    options.pushPage = [this](FullScreenPageBuilder builder) { pushed.push_back(builder()); };
    page_ = std::make_unique<Page>([this] { ++replays; }, [] { return AutotrackingPrivacySuggestions{}; },
                                   [this](bool on) { return switchCapture(on); }, std::move(options));
    window_.set_default_size(420, 1400);
    window_.add(*page_);
    window_.showAndWait();
    settle();
    return *page_;
  }

  void settle() {
    qv::testing::pumpEvents();
    qv::testing::waitForFrames(*page_, 2);
    qv::testing::pumpEvents();
  }

  Gtk::Widget* find(const std::string& name) { return page_->find(name); }
  bool sensitive(const std::string& name) {
    Gtk::Widget* widget = find(name);
    return widget != nullptr && widget->is_sensitive();
  }
  std::string text(const std::string& name) {
    auto* label = dynamic_cast<Gtk::Label*>(find(name));
    return label ? std::string(label->get_text()) : std::string("<none>");
  }
  void clickOn(const std::string& name) {
    clickNamed(*page_, name);
    settle();
  }
  bool waitFor(const std::function<bool()>& done) {
    const bool reached = qv::testing::runUntil(done);
    settle();
    return reached;
  }
  std::vector<std::string> allTexts() {
    std::vector<std::string> texts;
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& widget) {
      if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) texts.push_back(label->get_text());
      if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
        for (Gtk::Widget* child : container->get_children()) walk(*child);
      }
    };
    walk(page_->scaffold());
    return texts;
  }
  bool shows(const std::string& wanted) {
    for (const std::string& shown : allTexts()) {
      if (shown == wanted) return true;
    }
    return false;
  }

  PrivacyScreenWorld world_;
  qv::testing::TestWindow window_;
  std::unique_ptr<Page> page_;
  std::vector<std::unique_ptr<Gtk::Widget>> pushed;
  std::vector<bool> captureRequests;
  std::optional<Completer<void>> holdCapture;
  bool failCapture = false;
  int replays = 0;
};

TEST_F(SettingsPageTest, ShowsTheOffStateInFiveSectionsAndTheSwitchesSaveThePolicy) {
  show();
  for (const char* title : {"Capture", "Privacy", "Capability and permissions", "Local data and retention",
                            "Recovery and guidance"}) {
    EXPECT_TRUE(shows(title)) << title;
  }
  EXPECT_TRUE(shows("Off for this profile. List and Timeline remain available."));
  EXPECT_EQ(text("automated-tracking-status"), "Status: Off");
  EXPECT_TRUE(shows("View: Timeline"));
  EXPECT_TRUE(shows("Off for this profile. Enabling base capture does not enable screenshots."));
  EXPECT_TRUE(shows("Available capture: Not reported"));
  EXPECT_EQ(find("autotracking-retry"), nullptr) << "no retry while capture is off";
  EXPECT_EQ(find("pattern-contribution-section"), nullptr) << "no API service in this session";

  clickOn("autotracking-window-title-consent");
  ASSERT_TRUE(waitFor([&] { return !world_.storedPolicy().value("captureWindowTitles", true); }));
  clickOn("autotracking-screenshot-consent");
  ASSERT_TRUE(waitFor([&] { return world_.storedPolicy().value("captureScreenshots", false); }));
  EXPECT_FALSE(world_.storedPolicy().value("captureWindowTitles", true)) << "the other switch stays as it was";
  EXPECT_TRUE(waitFor(
      [&] { return shows("Consented for this profile; screenshots start only when capture is enabled."); }));
}

TEST_F(SettingsPageTest, WithoutAProfileOnlyReplayTakesInput) {
  runTask(world_.coordinator->detach(AutotrackingCaptureGapReason::profileChanged));
  show();
  for (const char* name : {"automated-capture-settings-toggle", "autotracking-window-title-consent",
                           "autotracking-screenshot-consent", "manage-privacy-rules",
                           "clear-local-automated-tracking-data"}) {
    EXPECT_FALSE(sensitive(name)) << name;
  }
  EXPECT_TRUE(sensitive("replay-tracker-onboarding"));
  EXPECT_EQ(text("automated-tracking-status"), "Status: Unavailable");
  EXPECT_EQ(text("automated-tracking-health-message"), "No active local profile.");
  clickOn("replay-tracker-onboarding");
  EXPECT_EQ(replays, 1);
}

TEST_F(SettingsPageTest, WhileBusyOnlyPrivacyRulesStayUsableAndCaptureOnOffersRetry) {
  show();
  holdCapture.emplace();
  clickOn("automated-capture-settings-toggle");
  ASSERT_EQ(captureRequests, std::vector<bool>{true});
  ASSERT_TRUE(page_->runner().busy());
  for (const char* name : {"automated-capture-settings-toggle", "autotracking-window-title-consent",
                           "autotracking-screenshot-consent", "clear-local-automated-tracking-data"}) {
    EXPECT_FALSE(sensitive(name)) << name;
  }
  EXPECT_TRUE(sensitive("manage-privacy-rules"));
  clickOn("manage-privacy-rules");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_NE(dynamic_cast<AutotrackingPrivacyRulesPage*>(pushed.front().get()), nullptr);

  holdCapture->complete();
  // No desktop here: switched on, capture is unavailable and retry is offered.
  ASSERT_TRUE(waitFor([&] { return !page_->runner().busy() && find("autotracking-retry") != nullptr; }));
  EXPECT_EQ(text("automated-tracking-status"), "Status: Unavailable");
  EXPECT_NE(text("automated-tracking-health-message"), "<none>");
  EXPECT_TRUE(sensitive("autotracking-retry"));
  EXPECT_TRUE(shows("Runs while Quillvane is open, even when minimized or in the system tray."));
  clickOn("autotracking-retry");
  EXPECT_TRUE(waitFor([&] { return !page_->runner().busy(); }));
  EXPECT_FALSE(find("automated-tracking-operation-error")) << "a refused start is a state, not a failed action";
}

TEST_F(SettingsPageTest, ClearingLocalDataAsksFirstAndCancelKeepsEveryFile) {
  show();
  const fs::path storage = *world_.coordinator->state().value()->storageRoot;
  fs::create_directories(storage / "review");
  { std::ofstream(storage / "review" / "state.sqlite") << "x"; }

  clickOn("clear-local-automated-tracking-data");
  ASSERT_TRUE(waitFor([&] { return page_->confirmation() != nullptr && page_->confirmation()->get_mapped(); }));
  Gtk::Dialog& dialog = *page_->confirmation();
  EXPECT_EQ(dialog.get_title(), "Clear automated tracking data?");
  clickNamed(dialog, "clear-local-data-cancel");
  ASSERT_TRUE(waitFor([&] { return page_->confirmation() == nullptr; }));
  EXPECT_FALSE(page_->runner().busy());
  EXPECT_TRUE(fs::exists(storage / "review" / "state.sqlite"));

  clickOn("clear-local-automated-tracking-data");
  ASSERT_TRUE(waitFor([&] { return page_->confirmation() != nullptr && page_->confirmation()->get_mapped(); }));
  page_->confirmation()->response(Gtk::RESPONSE_DELETE_EVENT);
  ASSERT_TRUE(waitFor([&] { return page_->confirmation() == nullptr; }));
  EXPECT_TRUE(fs::exists(storage / "review" / "state.sqlite")) << "dismissed, nothing is cleared";

  clickOn("clear-local-automated-tracking-data");
  ASSERT_TRUE(waitFor([&] { return page_->confirmation() != nullptr && page_->confirmation()->get_mapped(); }));
  clickNamed(*page_->confirmation(), "clear-local-data-confirm");
  ASSERT_TRUE(waitFor([&] { return !fs::exists(storage / "review"); }));
  EXPECT_TRUE(waitFor([&] { return !page_->runner().busy(); }));
}

TEST_F(SettingsPageTest, AFailingActionShowsThePageSentenceAndGivesTheControlsBack) {
  show();
  failCapture = true;
  clickOn("automated-capture-settings-toggle");
  ASSERT_TRUE(waitFor([&] { return find("automated-tracking-operation-error") != nullptr; }));
  EXPECT_EQ(text("automated-tracking-operation-error"),
            "The action failed. No readiness was assumed; check the status and try again.");
  EXPECT_TRUE(sensitive("automated-capture-settings-toggle"));
  EXPECT_TRUE(sensitive("clear-local-automated-tracking-data"));
  auto* toggle = dynamic_cast<Gtk::Switch*>(find("automated-capture-settings-toggle"));
  ASSERT_NE(toggle, nullptr);
  EXPECT_FALSE(toggle->get_active()) << "the switch shows the coordinator's state";

  failCapture = false;
  clickOn("autotracking-window-title-consent");
  EXPECT_TRUE(waitFor([&] { return find("automated-tracking-operation-error") == nullptr; }))
      << "the next action clears the error";
}

}  // namespace
}  // namespace qv::autotracking::test
