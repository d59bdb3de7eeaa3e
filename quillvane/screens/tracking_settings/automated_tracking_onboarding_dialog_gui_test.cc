// The set-up dialog under Xvfb over a controller whose coordinator is
// scripted (to stand in for desktops this machine lacks), worked with the
// pointer: the guided steps and their buttons, the compact form, the
// readiness rows of X11 and GNOME, the optional web-address row, and the
// guide's address when it cannot be opened.
#include "quillvane/screens/tracking_settings/automated_tracking_onboarding_dialog.h"

#include <gtest/gtest.h>

#include "base/async/detach.h"
#include "base/async/run.h"
#include "quillvane/screens/integrations/testing/privacy_gui_driver.h"
#include "quillvane/screens/tracking_settings/testing/scripted_onboarding_runtime.h"

namespace qv::autotracking::test {
namespace {

using Dialog = AutomatedTrackingOnboardingDialog;
using Step = AutomatedTrackingOnboardingStep;

class OnboardingDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv::testing::initGtkForTests(); }
  OnboardingDialogTest() {
    runtime->current.capabilities.supportsFocusTracking = true;
    runtime->current.capabilities.protocolVersion = 2;
    useDesktop("x11", "XFCE");
  }
  void TearDown() override {
    dialog_.reset();
    qv::testing::pumpEvents();
  }

  void useDesktop(std::string type, std::string desktop) {
    environment = std::make_shared<FakeEnvironment>(std::map<std::string, std::string, std::less<>>{
        {"XDG_SESSION_TYPE", std::move(type)}, {"XDG_CURRENT_DESKTOP", std::move(desktop)}});
  }

  Dialog& open(bool startCompact = false, Gtk::Window* parent = nullptr) {
    auto probe = std::make_shared<DesktopAutomatedTrackingReadinessProbe>(runtime, environment);
    controller = std::make_shared<AutomatedTrackingOnboardingController>(probe, runtime, store, startCompact);
    EXPECT_TRUE(runTask(controller->start()));
    ExternalUrlOpener opener = [this](std::string url) -> Task<bool> {
      launched.push_back(url);
      co_return launchAnswer;
    };
    dialog_ = std::make_unique<Dialog>(parent, controller, opener, automatedTrackingGuideUri("quillvane.invalid"));
    closed = false;
    detach([](Dialog* shown, bool* flag) -> Task<void> {
      co_await shown->closed();
      *flag = true;
    }(dialog_.get(), &closed));
    dialog_->show();
    qv::testing::runUntil([&] { return dialog_->get_mapped(); });
    settle();
    return *dialog_;
  }

  void settle() {
    qv::testing::pumpEvents();
    qv::testing::waitForFrames(*dialog_, 2);
    qv::testing::pumpEvents();
  }
  void clickOn(const std::string& name) {
    clickNamed(*dialog_, name);
    qv::testing::runUntil([&] { return !controller->working(); });
    settle();
  }
  Gtk::Button* button(const std::string& name) { return dynamic_cast<Gtk::Button*>(dialog_->find(name)); }
  std::string label(const std::string& name) {
    Gtk::Button* found = button(name);
    return found ? std::string(found->get_accessible()->get_name()) : std::string("<none>");
  }
  std::vector<std::string> texts() {
    std::vector<std::string> found;
    std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& widget) {
      if (!widget.get_visible()) return;
      if (auto* text = dynamic_cast<Gtk::Label*>(&widget)) found.push_back(text->get_text());
      if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
        for (Gtk::Widget* child : container->get_children()) walk(*child);
      }
    };
    walk(*dialog_);
    return found;
  }
  bool shows(const std::string& wanted) {
    for (const std::string& text : texts()) {
      if (text == wanted) return true;
    }
    return false;
  }

  std::shared_ptr<ScriptedOnboardingRuntime> runtime = std::make_shared<ScriptedOnboardingRuntime>();
  std::shared_ptr<MemoryOnboardingStore> store = std::make_shared<MemoryOnboardingStore>();
  std::shared_ptr<FakeEnvironment> environment;
  std::shared_ptr<AutomatedTrackingOnboardingController> controller;
  std::unique_ptr<Dialog> dialog_;
  std::vector<std::string> launched;
  bool launchAnswer = true;
  bool closed = false;
};

TEST_F(OnboardingDialogTest, GuidedStepsThroughToFinish) {
  open();
  EXPECT_EQ(dialog_->get_title(), "Set up automated capture");
  EXPECT_TRUE(shows("Review captured activity"));
  EXPECT_TRUE(shows("Step 1 of 3"));
  EXPECT_EQ(button("automated-onboarding-back"), nullptr) << "no Back at the first step";
  EXPECT_EQ(label("automated-onboarding-next"), "Enable capture");
  EXPECT_EQ(label("skip-automated-onboarding"), "Later");

  clickOn("automated-onboarding-next");
  EXPECT_EQ(controller->progress().step, Step::privacy);
  EXPECT_TRUE(shows("Choose screenshot capture"));
  EXPECT_TRUE(shows("Step 2 of 3"));
  EXPECT_EQ(label("automated-onboarding-next"), "Next");
  ASSERT_NE(button("automated-onboarding-back"), nullptr);

  clickOn("automated-onboarding-screenshot-consent");
  EXPECT_TRUE(runtime->policy.captureScreenshots);
  EXPECT_TRUE(shows("Screenshot consent saved separately for this profile."));

  clickOn("automated-onboarding-next");
  EXPECT_TRUE(shows("Complete setup"));
  EXPECT_TRUE(shows("Linux X11"));
  EXPECT_TRUE(shows("Activity capture: Ready"));
  EXPECT_TRUE(shows("System permission: Not required"));
  EXPECT_EQ(dialog_->find("automated-onboarding-host-component"), nullptr) << "no host rows on X11";
  EXPECT_EQ(label("automated-onboarding-next"), "Finish");
  EXPECT_TRUE(button("automated-onboarding-next")->is_sensitive());

  clickOn("automated-onboarding-next");
  EXPECT_TRUE(qv::testing::runUntil([&] { return closed; }));
  EXPECT_FALSE(dialog_->get_visible());
  EXPECT_TRUE(store->stored->completed);
}

TEST_F(OnboardingDialogTest, FinishWaitsForReadinessAndCheckAgainReadsItAgain) {
  store->stored = AutomatedTrackingOnboardingProgress{};
  store->stored->step = Step::readiness;
  runtime->current.explicitlyEnabled = true;
  runtime->current.lifecycle = AutotrackingLifecycleState::blocked;
  open();
  EXPECT_TRUE(shows("Activity capture: Blocked"));
  EXPECT_TRUE(shows("Complete the required action, then check again."));
  EXPECT_FALSE(button("automated-onboarding-next")->is_sensitive());

  runtime->current.lifecycle = AutotrackingLifecycleState::degraded;
  clickOn("retry-automated-readiness");
  EXPECT_EQ(runtime->calls.back(), "retry");
  EXPECT_TRUE(shows("Activity capture: Degraded"));
  EXPECT_FALSE(shows("Complete the required action, then check again."));
  EXPECT_TRUE(shows("Platform readiness checked again."));
  EXPECT_TRUE(button("automated-onboarding-next")->is_sensitive());
}

TEST_F(OnboardingDialogTest, CompactFormWithCaptureOffOffersToEnableIt) {
  open(true);
  EXPECT_EQ(dialog_->get_title(), "Capture settings for this profile");
  EXPECT_FALSE(shows("Step 3 of 3")) << "no progress header";
  EXPECT_EQ(label("skip-automated-onboarding"), "Skip");
  EXPECT_EQ(label("automated-onboarding-next"), "Enable capture");
  EXPECT_TRUE(shows("Capture is off for this profile. Enable it to check readiness."));
  EXPECT_TRUE(shows("Choose whether this profile can capture screenshots."));
  clickOn("automated-onboarding-next");
  EXPECT_TRUE(qv::testing::runUntil([&] { return closed; })) << "ready at once: the set-up completes";
}

TEST_F(OnboardingDialogTest, LaterClosesAndRemembersTheStep) {
  open();
  clickOn("skip-automated-onboarding");
  EXPECT_TRUE(qv::testing::runUntil([&] { return closed; }));
  EXPECT_TRUE(store->stored->skipped);
}

// What a window manager's close button turns into, put on the display's
// queue so it takes the way every X event takes.
void requestClose(Gtk::Window& window) {
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  event->any.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  event->any.send_event = TRUE;
  gdk_event_put(event);
  gdk_event_free(event);
}

// The modal set-up over the main window once kept a close of that window
// from ever arriving, and the program from ending.
TEST_F(OnboardingDialogTest, ClosingTheWindowBelowEndsTheSetUpAsLaterAndTheCloseArrives) {
  Gtk::Window main;
  main.set_default_size(300, 300);
  int closeRequests = 0;
  main.signal_delete_event().connect([&](GdkEventAny*) {
    ++closeRequests;
    return true;
  });
  main.show();
  ASSERT_TRUE(qv::testing::runUntil([&] { return main.get_mapped(); }));
  open(false, &main);
  clickOn("automated-onboarding-next");
  ASSERT_EQ(controller->progress().step, Step::privacy);

  requestClose(main);
  EXPECT_TRUE(qv::testing::runUntil([&] { return closeRequests == 1; })) << "the close never reached the window";
  EXPECT_TRUE(qv::testing::runUntil([&] { return closed; }));
  EXPECT_FALSE(dialog_->get_visible());
  ASSERT_TRUE(qv::testing::runUntil([&] { return store->stored && store->stored->skipped; }));
  EXPECT_EQ(store->stored->step, Step::privacy) << "the step reached is kept for the next start";

  // Once the set-up is gone, closes go their usual way.
  requestClose(main);
  EXPECT_TRUE(qv::testing::runUntil([&] { return closeRequests == 2; }));
}

TEST_F(OnboardingDialogTest, ClosingItsOwnWindowLeavesTheSetUpForLater) {
  open();
  clickOn("automated-onboarding-next");
  ASSERT_EQ(controller->progress().step, Step::privacy);
  requestClose(*dialog_);
  EXPECT_TRUE(qv::testing::runUntil([&] { return closed; }));
  EXPECT_FALSE(dialog_->get_visible());
  ASSERT_TRUE(store->stored);
  EXPECT_TRUE(store->stored->skipped);
  EXPECT_FALSE(store->stored->completed);
  EXPECT_EQ(store->stored->step, Step::privacy);
}

TEST_F(OnboardingDialogTest, ClosingTheWindowBelowWhileAHelpTextIsOpenStillArrives) {
  Gtk::Window main;
  int closeRequests = 0;
  main.signal_delete_event().connect([&](GdkEventAny*) {
    ++closeRequests;
    return true;
  });
  main.show();
  ASSERT_TRUE(qv::testing::runUntil([&] { return main.get_mapped(); }));
  open(false, &main);
  clickOn("automated-onboarding-capture-help");
  requestClose(main);
  EXPECT_TRUE(qv::testing::runUntil([&] { return closeRequests == 1; })) << "the help text's grab kept the close";
  EXPECT_TRUE(qv::testing::runUntil([&] { return closed; }));
  EXPECT_TRUE(qv::testing::runUntil([&] { return store->stored && store->stored->skipped; }));
}

TEST_F(OnboardingDialogTest, GnomeRowsAndTheOptionalWebAddressSetUp) {
  useDesktop("wayland", "GNOME");
  store->stored = AutomatedTrackingOnboardingProgress{};
  store->stored->step = Step::readiness;
  runtime->current.explicitlyEnabled = true;
  runtime->current.lifecycle = AutotrackingLifecycleState::running;
  runtime->current.integration = AutotrackingIntegrationState::activationFailed;
  QuillvaneAutotrackingOptionalUrlStatus setup;
  setup.supported = setup.verified = setup.setupRequired = true;
  setup.actionLabel = "Enable browser accessibility";
  setup.message = "Browser addresses need desktop accessibility.";
  runtime->urlStatus = setup;
  QuillvaneAutotrackingOptionalUrlStatus ready;
  ready.supported = ready.verified = ready.ready = true;
  runtime->urlStatusAfterEnable = ready;
  open();
  EXPECT_TRUE(shows("GNOME Wayland"));
  EXPECT_TRUE(shows("Host component: Healthy"));
  EXPECT_TRUE(shows("GNOME Shell extension: Activation failed"));
  EXPECT_TRUE(shows("This build cannot start host setup."));
  EXPECT_TRUE(shows("Browser web addresses (optional): Setup available"));
  EXPECT_TRUE(shows("Browser addresses need desktop accessibility."));
  EXPECT_TRUE(shows("This optional setup does not grant capture consent or start recording."));
  EXPECT_EQ(label("enable-optional-url-access"), "Enable browser accessibility");

  clickOn("enable-optional-url-access");
  EXPECT_TRUE(shows("Browser web addresses (optional): Ready"));
  EXPECT_TRUE(shows("Optional URL access is ready."));
  EXPECT_EQ(button("enable-optional-url-access"), nullptr);

  runtime->current.integration = AutotrackingIntegrationState::missing;
  clickOn("retry-automated-readiness");
  EXPECT_TRUE(shows("Host component: Missing"));
  EXPECT_TRUE(shows("GNOME Shell extension: Not verified"));
}

TEST_F(OnboardingDialogTest, AGuideThatCannotBeOpenedNamesItsAddress) {
  useDesktop("wayland", "KDE");
  store->stored = AutomatedTrackingOnboardingProgress{};
  store->stored->step = Step::readiness;
  launchAnswer = false;
  open();
  EXPECT_TRUE(shows("Host component: Not verified"));
  EXPECT_TRUE(shows("KWin integration: Not verified"));
  clickOn("automated-onboarding-host-guide");
  ASSERT_EQ(launched, std::vector<std::string>{"https://quillvane.invalid/docs/desktop/automated-tracking"});
  ASSERT_TRUE(qv::testing::runUntil([&] { return dialog_->snackBarHost().queue().current().has_value(); }));
  EXPECT_EQ(dialog_->snackBarHost().queue().current()->message,
            "Could not open the guide. Visit quillvane.invalid/docs/desktop/automated-tracking.");
}

TEST(OnboardingGuideUri, IsAlwaysASecureAddressOnTheSite) {
  EXPECT_EQ(automatedTrackingGuideUri("quillvane.invalid"), "https://quillvane.invalid/docs/desktop/automated-tracking");
  EXPECT_EQ(automatedTrackingGuideUri("http://example.org/"), "https://example.org/docs/desktop/automated-tracking");
}

}  // namespace
}  // namespace qv::autotracking::test
