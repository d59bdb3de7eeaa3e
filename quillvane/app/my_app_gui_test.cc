// The root screen under Xvfb: which screen each session state shows, the
// routes with Escape-back, the theme mode and the closing screen.
#include "quillvane/app/my_app.h"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <memory>
#include <string>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/async/test_support.h"
#include "testing/fakes/temp_dir.h"
#include "quillvane/app/placeholder_page.h"
#include "quillvane/screens/session_recovery/session_recovery_page.h"
#include "quillvane/screens/startup/startup_waiting_page.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class FakeRootSession final : public RootSession {
 public:
  ValueNotifier<int>& generation() override { return generation_; }
  bool isTransitioning() override { return transitioning; }
  std::optional<std::string> transitionFailure() override { return failure; }
  bool hasAttachedProfile() override { return attached; }
  Task<void> recoverFailedSession() override {
    ++recoveries;
    co_return;
  }
  void bump() { generation_.setValue(generation_.value() + 1); }

  ValueNotifier<int> generation_{0};
  bool transitioning = false;
  std::optional<std::string> failure;
  bool attached = true;
  int recoveries = 0;
};

// Routes' pages are placeholders inside the Escape wrapper; find the page's name.
std::string screenOf(Gtk::Widget* page) {
  if (page == nullptr) return "";
  if (auto* placeholder = dynamic_cast<PlaceholderPage*>(page)) return placeholder->screenName();
  if (auto* bin = dynamic_cast<Gtk::Bin*>(page)) return screenOf(bin->get_child());
  return "";
}

class RecordingObserver final : public RouteObserver {
 public:
  void didPush(const RoutePtr& route, const RoutePtr& previous) override { log("push", route, previous); }
  void didPop(const RoutePtr& route, const RoutePtr& previous) override { log("pop", route, previous); }
  void didRemove(const RoutePtr& route, const RoutePtr& previous) override { log("remove", route, previous); }
  void didReplace(const RoutePtr& route, const RoutePtr& old) override { log("replace", route, old); }
  void log(const std::string& kind, const RoutePtr& route, const RoutePtr& other) {
    auto name = [](const RoutePtr& r) { return r ? r->name().value_or("(unnamed)") : "none"; };
    events.push_back(kind + " " + name(route) + " over " + name(other));
  }
  std::vector<std::string> events;
};

class MyAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  MyApp& open() {
    MyApp::Options options;
    options.routeObserver = &observer_;
    options.preferences = preferences_;
    app_ = std::make_unique<MyApp>(std::move(options), navigation_, shutdown_, session_);
    window_.add(*app_);
    window_.showAndWait();
    return *app_;
  }
  std::string currentScreen() { return app_->navigator() ? screenOf(app_->navigator()->currentPage()) : ""; }

  test::TempDir directory_;
  std::shared_ptr<PreferenceStore> preferences_ =
      std::make_shared<PreferenceStore>(PreferenceStore::fileIn(directory_.path()));
  FakeRootSession session_;
  NavigationService navigation_;
  RecordingObserver observer_;
  int shutdowns_ = 0;
  bool shutdown_fails_ = false;
  ApplicationShutdown shutdown_{[this]() -> Task<void> {
    ++shutdowns_;
    if (shutdown_fails_) throw std::runtime_error("teardown broke");
    co_return;
  }};
  testing::TestWindow window_;
  std::unique_ptr<MyApp> app_;
};

TEST_F(MyAppTest, OpensSignInWithoutAProfileAndTheTrackerAfterANewGeneration) {
  session_.attached = false;
  open();
  EXPECT_EQ(currentScreen(), "Sign in");
  EXPECT_EQ(app_->frame()->title(), "Quillvane");
  AppNavigator* first = app_->navigator();

  session_.attached = true;
  session_.bump();
  testing::pumpEvents();
  EXPECT_EQ(app_->sessionGeneration(), 1);
  EXPECT_NE(app_->navigator(), first) << "a new generation builds a new screen tree";
  EXPECT_EQ(currentScreen(), "Tracker");
  EXPECT_EQ(app_->navigator()->depth(), 1u);
}

TEST_F(MyAppTest, TransitionShowsOpeningProfileAndAFailureTheRecoveryScreen) {
  session_.transitioning = true;
  open();
  auto* waiting = dynamic_cast<StartupWaitingPage*>(app_->view().content());
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(waiting->headline().get_text(), "Opening profile");
  EXPECT_TRUE(waiting->controller().showsProgressBar());
  EXPECT_EQ(app_->navigator(), nullptr);
  EXPECT_THROW(navigation_.navigateBack(), NavigatorNotMountedError);

  session_.transitioning = false;
  session_.failure = "tearingDown: StateError";
  session_.bump();
  testing::pumpEvents();
  AppFrame* frame = app_->frame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->title(), "");
  auto* recovery = dynamic_cast<SessionRecoveryPage*>(dynamic_cast<Gtk::Bin*>(frame)->get_child());
  ASSERT_NE(recovery, nullptr);
  EXPECT_EQ(recovery->detailsText().get_text(), "tearingDown: StateError");
  recovery->recoverButton().clicked();
  testing::pumpEvents();
  EXPECT_EQ(session_.recoveries, 1);
}

TEST_F(MyAppTest, EscapeLeavesARouteButNotTheTracker) {
  open();
  Task<std::any> about = navigation_.navigateTo("/about");
  testing::pumpEvents();
  EXPECT_EQ(currentScreen(), "About");
  EXPECT_EQ(navigation_.currentRouteName(), "/about");

  testing::tapKey(window_, GDK_KEY_Escape);
  testing::pumpEvents();
  EXPECT_EQ(currentScreen(), "Tracker");
  testing::tapKey(window_, GDK_KEY_Escape);
  testing::pumpEvents();
  EXPECT_EQ(currentScreen(), "Tracker");
  EXPECT_EQ(app_->navigator()->depth(), 1u);
  EXPECT_EQ(observer_.events, (std::vector<std::string>{"push / over none", "push /about over /", "pop /about over /"}));
}

TEST_F(MyAppTest, NavigateToPushesAtOnceAndGivesThePoppedResult) {
  open();
  std::any result;
  Task<std::any> pushed = navigation_.navigateTo("/user");
  EXPECT_EQ(currentScreen(), "Profile") << "the push does not wait for the task to be awaited";
  auto wait = [&]() -> Task<void> { result = co_await std::move(pushed); };
  testing::Spawned waiter(wait());
  ASSERT_TRUE(app_->navigator()->pop(std::any(42)));
  ASSERT_TRUE(testing::runUntil([&] { return waiter.done(); }));
  EXPECT_EQ(std::any_cast<int>(result), 42);
  EXPECT_FALSE(app_->navigator()->pop(std::any())) << "the last route stays";
}

TEST_F(MyAppTest, PushingAnUnknownRouteChangesNothing) {
  open();
  EXPECT_THROW((void)navigation_.navigateTo("/nowhere"), UnknownRouteError);
  EXPECT_EQ(app_->navigator()->depth(), 1u);
  Task<std::any> verify = navigation_.navigateTo("/verify-email", std::string("ada@example.com"));
  testing::pumpEvents();
  EXPECT_EQ(currentScreen(), "E-mail verification");
  EXPECT_EQ(navigation_.currentRouteName(), std::nullopt) << "generated routes carry no name";
}

TEST_F(MyAppTest, ThemeModeIsReadAtCreationAndStoredOnChange) {
  struct Case {
    std::optional<std::string> stored;
    ThemeMode mode;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, ThemeMode::system},
                                         {"Dark", ThemeMode::system},
                                         {"dark", ThemeMode::dark},
                                         {"light", ThemeMode::light}}) {
    if (c.stored) {
      runTask(preferences_->setString(kThemeModePreferenceKey, *c.stored));
    } else {
      runTask(preferences_->remove(kThemeModePreferenceKey));
    }
    if (app_) window_.remove();
    open();
    EXPECT_EQ(app_->themeMode(), c.mode) << c.stored.value_or("(none)");
  }
  app_->updateThemeMode(ThemeMode::dark);
  ASSERT_TRUE(testing::runUntil([&] { return app_->themeMode() == ThemeMode::dark; }));
  EXPECT_EQ(preferences_->getString(kThemeModePreferenceKey), "dark");
  EXPECT_EQ(app_->frame()->themeMode(), ThemeMode::dark);
  EXPECT_EQ(app_->frame()->brightness(), Brightness::dark);
}

TEST_F(MyAppTest, ACloseReplacesTheRootForGoodAlsoWhenTheShutdownFails) {
  shutdown_fails_ = true;
  open();
  shutdown_.startupSettled();
  bool closed = true;
  auto close = [&]() -> Task<void> { closed = co_await shutdown_.request(); };
  runTask(close());
  EXPECT_FALSE(closed);
  auto* failed = dynamic_cast<StartupWaitingPage*>(app_->view().content());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->headline().get_text(), "Quillvane could not close");
  EXPECT_FALSE(failed->controller().showsProgressBar());

  session_.bump();
  testing::pumpEvents();
  auto* still = dynamic_cast<StartupWaitingPage*>(app_->view().content());
  ASSERT_NE(still, nullptr) << "the root never comes back";
  EXPECT_EQ(still->headline().get_text(), "Quillvane could not close");
}

TEST_F(MyAppTest, ACloseRequestShowsClosingQuillvaneAtOnce) {
  open();
  shutdown_.markCloseRequested();
  auto* closing = dynamic_cast<StartupWaitingPage*>(app_->view().content());
  ASSERT_NE(closing, nullptr);
  EXPECT_EQ(closing->headline().get_text(), "Closing Quillvane");
  EXPECT_TRUE(closing->controller().showsProgressBar());
  EXPECT_EQ(app_->navigator(), nullptr);
}

}  // namespace
}  // namespace qv
