// "Automated capture settings" and the set-up dialog as drawn in both
// themes, saved as <build>/screenshots/automated-capture-settings-<state>-
// <theme>.png and automated-setup-<state>-<theme>.png, with what a person
// sees checked on each: the texts, the rows' left edges lining up inside
// the window, and that the themes differ. Running and blocked capture come
// from a real X11 capture host in this process, under the fake window
// manager with the fake logind on a private system bus, or without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/http/http_client.h"
#include "quillvane/screens/integrations/testing/privacy_gui_driver.h"
#include "quillvane/screens/integrations/testing/privacy_screen_world.h"
#include "quillvane/screens/tracking_settings/automated_tracking_onboarding_dialog.h"
#include "quillvane/screens/tracking_settings/automated_tracking_settings_page.h"
#include "quillvane/screens/tracking_settings/automated_tracking_settings_texts.h"
#include "quillvane/screens/tracking_settings/testing/scripted_onboarding_runtime.h"
#include "quillvane/screens/tracking_settings/tracking_settings_widgets.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/services/api/testing/signed_in_settings.h"
#include "quillvane/theme/material_theme.h"
#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/logind/fake_logind.h"

namespace qv::autotracking::test {
namespace {

using Step = AutomatedTrackingOnboardingStep;

constexpr int kWidth = 420;
constexpr int kHeight = 1180;

std::string themeName(ThemeMode mode) { return mode == ThemeMode::dark ? "dark" : "light"; }

guint32 cornerOf(const Glib::RefPtr<Gdk::Pixbuf>& pixels) {
  const guint8* p = pixels->get_pixels() + (pixels->get_height() - 6) * pixels->get_rowstride() +
                    6 * pixels->get_n_channels();
  return (p[0] << 16) | (p[1] << 8) | p[2];
}

void save(const Glib::RefPtr<Gdk::Pixbuf>& pixels, const std::string& name, ThemeMode mode) {
  ASSERT_TRUE(pixels);
  const auto file = qv::testing::screenshotDirectory() / (name + "-" + themeName(mode) + ".png");
  pixels->save(file.string(), "png");
  EXPECT_TRUE(std::filesystem::exists(file)) << file;
}

// The visible texts under `root`, top to bottom, with their left edges.
std::vector<std::pair<std::string, int>> textsIn(Gtk::Widget& root) {
  std::vector<std::pair<std::string, int>> found;
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& widget) {
    if (!widget.get_mapped()) return;
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) {
      int x = 0;
      int y = 0;
      label->translate_coordinates(root, 0, 0, x, y);
      found.emplace_back(label->get_text(), x);
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
      for (Gtk::Widget* child : container->get_children()) walk(*child);
    }
  };
  walk(root);
  return found;
}

std::optional<int> leftOf(Gtk::Widget& root, const std::string& text) {
  for (const auto& [shown, x] : textsIn(root)) {
    if (shown == text) return x;
  }
  return std::nullopt;
}

std::optional<int> leftOfLineStarting(Gtk::Widget& root, const std::string& start) {
  for (const auto& [shown, x] : textsIn(root)) {
    if (shown.rfind(start, 0) == 0) return x;
  }
  return std::nullopt;
}

// A variable of this process's environment for as long as it lives.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* was = std::getenv(name)) previous_ = was;
    setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (previous_) {
      setenv(name_, previous_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// An X11 desktop for a capture host in this process: one window under the
// fake window manager on the session's display, and the fake logind on a
// private system bus when asked for. The host's session check reads this
// process's environment.
struct X11Desk {
  explicit X11Desk(bool withLogind) {
    wm.addWindow(qv::test::windowSpecFromArgument("XTerm:release notes"));
    if (withLogind) logind = qv::test::startFakeLogindForThisUser(bus, "c2");
  }
  ScopedVariable sessionType{"XDG_SESSION_TYPE", "x11"};
  ScopedVariable sessionId{"XDG_SESSION_ID", "c2"};
  ScopedVariable desktop{"XDG_CURRENT_DESKTOP", "XFCE"};
  qv::test::PrivateSystemBus bus;
  std::unique_ptr<qv::test::FakeLogind> logind;
  qv::test::FakeEwmhWindowManager wm;
};

class CaptureSettingsScreenshots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv::testing::initGtkForTests(); }

  Glib::RefPtr<Gdk::Pixbuf> capturePage(const std::string& state, ThemeMode mode,
                                        const std::vector<std::string>& expected,
                                        std::shared_ptr<QuillvaneApiService> api = nullptr,
                                        const std::function<void(Gtk::Widget&)>& alsoCheck = {}) {
    AutomatedTrackingSettingsPage::Options options;
    options.apiService = [api] { return api; };
    std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator =
        x11Coordinator_ ? x11Coordinator_ : world_.coordinator;
    options.coordinator = [coordinator] { return coordinator; };
    options.pushPage = [](FullScreenPageBuilder) {};
    AutomatedTrackingSettingsPage page([] {}, [] { return AutotrackingPrivacySuggestions{}; },
                                       [](bool) -> Task<void> { co_return; }, options);
    MaterialTheme material;
    AppFrame frame("Quillvane", material.light(), material.dark(), mode);
    frame.add(page);
    Gtk::OffscreenWindow window;
    window.set_size_request(kWidth, kHeight);
    window.add(frame);
    window.show_all();
    EXPECT_TRUE(qv::testing::runUntil([&] { return page.get_allocated_height() == kHeight; }));
    qv::testing::pumpEvents();
    qv::testing::waitForFrames(page, 4);
    if (auto* section = dynamic_cast<Gtk::Expander*>(page.find("pattern-contribution-section"))) {
      // Opened and scrolled to, as a person would before sharing.
      section->set_expanded(true);
      qv::testing::waitForFrames(page, 2);
      auto* list = dynamic_cast<Gtk::ScrolledWindow*>(page.find("automated-tracking-settings"));
      EXPECT_NE(list, nullptr);
      if (list) list->get_vadjustment()->set_value(list->get_vadjustment()->get_upper());
      qv::testing::waitForFrames(page, 4);
      int top = 0;
      int unused = 0;
      section->translate_coordinates(page, 0, 0, unused, top);
      EXPECT_GE(top, 0) << "the section is in view";
      EXPECT_LT(top + section->get_allocated_height(), kHeight) << "the whole panel is in view";
      std::vector<std::string> shown;
      for (const auto& [text, x] : textsIn(*section)) shown.push_back(text);
      for (const char* text : {"Share data"}) {
        EXPECT_NE(std::find(shown.begin(), shown.end(), text), shown.end()) << text;
      }
    }
    for (const std::string& text : expected) {
      const std::optional<int> left = leftOf(page, text);
      EXPECT_TRUE(left) << state << ": " << text;
      if (!left) continue;
      EXPECT_GE(*left, 8) << text;
      EXPECT_LT(*left, 60) << text << " starts at the column's edge";
    }
    // Section titles and status lines share one left edge.
    EXPECT_EQ(leftOf(page, "Capture"), leftOf(page, "Privacy"));
    EXPECT_EQ(leftOf(page, "Capture"), leftOfLineStarting(page, "Available capture: "));
    // The switch's title sits right of its icon, still in the first column.
    const std::optional<int> toggleTitle = leftOf(page, "Automated capture");
    EXPECT_TRUE(toggleTitle);
    EXPECT_GT(toggleTitle.value_or(0), leftOf(page, "Capture").value_or(0));
    EXPECT_LT(toggleTitle.value_or(0), 100);
    if (alsoCheck) alsoCheck(page);
    Glib::RefPtr<Gdk::Pixbuf> pixels = window.get_pixbuf();
    EXPECT_EQ(pixels->get_width(), kWidth);
    EXPECT_EQ(pixels->get_height(), kHeight);
    save(pixels, "automated-capture-settings-" + state, mode);
    frame.remove();
    window.remove();
    return pixels;
  }

  // A coordinator of its own over the world's preferences whose capture
  // runs on this session's display, switched on.
  void captureOnX11() {
    auto environment = std::make_shared<FakeEnvironment>(std::map<std::string, std::string, std::less<>>{
        {"XDG_SESSION_TYPE", "x11"},
        {"XDG_SESSION_ID", "c2"},
        {"XDG_CURRENT_DESKTOP", "XFCE"},
        {"DISPLAY", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""}});
    auto store = std::make_shared<PrivacyScreenWorld::Store>([prefs = world_.preferences] { return prefs; });
    std::shared_ptr<AppLogger> log = world_.logger;
    x11Coordinator_ = std::make_shared<AutotrackingProfileRuntimeCoordinator>(
        store, store, [] { return QuillvaneAutotrackingPresetConfiguration::defaults(); },
        std::make_shared<DefaultAutotrackingRuntimeFactory>(environment), SystemClock::instance(),
        [log] { return log; });
    runTask(x11Coordinator_->switchProfile("p2", world_.dir.file("profiles") / "p2"));
    runTask(x11Coordinator_->setCaptureEnabled(true));
  }

  AutotrackingLifecycleState lifecycle() const { return x11Coordinator_->state().value()->lifecycle; }
  // What capture said, for a failure's message.
  std::string captureLog() const {
    std::string text = x11Coordinator_->state().value()->message.value_or("no message");
    for (const std::string& line : world_.sink->lines) text += "\n" + line;
    return text;
  }

  void TearDown() override {
    // Capture stops before its desk goes.
    if (x11Coordinator_) runTask(x11Coordinator_->shutdownApplication());
    x11Coordinator_.reset();
    desk_.reset();
  }

  PrivacyScreenWorld world_;
  std::unique_ptr<X11Desk> desk_;
  std::shared_ptr<AutotrackingProfileRuntimeCoordinator> x11Coordinator_;
};

TEST_F(CaptureSettingsScreenshots, RunningAndBlockedCaptureOnX11) {
  desk_ = std::make_unique<X11Desk>(true);
  captureOnX11();
  ASSERT_TRUE(qv::testing::runUntil([&] { return lifecycle() == AutotrackingLifecycleState::running; }))
      << "capture never ran: " << captureLog();
  std::map<ThemeMode, guint32> corners;
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    corners[mode] = cornerOf(capturePage("running", mode,
                {"Status: Running", "Runs while Quillvane is open, even when minimized or in the system tray.",
                 "Permissions: No desktop permission prompt", "Platform integration: Built in",
                 "Available capture: app focus, window titles, idle state, screen lock, workspace, active-window "
                 "screenshots"}));
  }
  EXPECT_NE(corners[ThemeMode::light], corners[ThemeMode::dark]) << "the themes differ";
  runTask(x11Coordinator_->shutdownApplication());
  x11Coordinator_.reset();

  // No logind answers on the bus: the session cannot be verified.
  desk_.reset();
  desk_ = std::make_unique<X11Desk>(false);
  captureOnX11();
  ASSERT_TRUE(qv::testing::runUntil([&] { return lifecycle() == AutotrackingLifecycleState::blocked; }))
      << "capture was never blocked: " << captureLog();
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    capturePage("blocked-with-message", mode,
                {"Status: Blocked",
                 "Capture remains blocked because the current X11 session could not be verified. Check that you are "
                 "in an active local X11 desktop session, then use Check again."},
                nullptr, [](Gtk::Widget& page) {
                  // The retry sits with the page's other text buttons, below its help.
                  const std::optional<int> retry = leftOf(page, "Check again and retry capture");
                  EXPECT_TRUE(retry);
                  EXPECT_EQ(retry, leftOf(page, "Clear local automated tracking data"));
                  int helpTop = 0;
                  int retryTop = 0;
                  int unused = 0;
                  Gtk::Widget* help = findNamedWidget(page, "capture-capability-help");
                  Gtk::Widget* button = findNamedWidget(page, "autotracking-retry");
                  ASSERT_TRUE(help && button);
                  help->translate_coordinates(page, 0, 0, unused, helpTop);
                  button->translate_coordinates(page, 0, 0, unused, retryTop);
                  EXPECT_GT(retryTop, helpTop);
                });
  }
}

TEST_F(CaptureSettingsScreenshots, TheContributionSectionWithAnApiService) {
  qv::test::FakeBackend backend("alice");
  auto secrets = std::make_shared<qv::test::InMemorySecureStorage>();
  auto logger = std::make_shared<AppLogger>(LogLevel::trace, std::make_shared<qv::test::RecordingSink>());
  auto api = std::make_shared<QuillvaneApiService>(qv::test::signedInApiSettings(backend), secrets, logger,
                                                   sendThrough(std::make_shared<HttpClient>()));
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    auto pixels =
        capturePage("contribution", mode, {"Optional pattern contribution", "Recovery and guidance"}, api);
    EXPECT_TRUE(pixels);
  }
  EXPECT_EQ(backend.countOf("POST", "/pattern-contributions/"), 0u) << "showing the panel sends nothing";
}

TEST_F(CaptureSettingsScreenshots, OffBlockedWithAMessageAndWithInterruptions) {
  std::map<ThemeMode, guint32> corners;
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    auto pixels = capturePage("off", mode,
                              {"Status: Off", "View: Timeline", "Recovery and guidance",
                               "Captured activity, screenshots, and review data stay on this device."});
    corners[mode] = cornerOf(pixels);
  }
  EXPECT_NE(corners[ThemeMode::light], corners[ThemeMode::dark]) << "the themes differ";

  // No capture host in this session: switched on, capture is unavailable
  // and says why.
  runTask(world_.coordinator->setCaptureEnabled(true));
  const std::string message = world_.coordinator->state().value()->message.value_or("");
  ASSERT_FALSE(message.empty());
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    capturePage("unavailable-with-message", mode, {"Status: Unavailable", message});
  }

  runTask(world_.coordinator->resetLocalData());
  ASSERT_FALSE(world_.coordinator->state().value()->captureGaps.empty());
  const std::string gaps = captureInterruptionSummary(*world_.coordinator->state().value());
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    capturePage("gaps", mode, {gaps, "Status: Unavailable"});
  }
}

class SetupScreenshots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv::testing::initGtkForTests(); }
  SetupScreenshots() {
    runtime->current.capabilities.supportsFocusTracking = true;
    runtime->current.capabilities.supportsIdleTracking = true;
    runtime->current.capabilities.protocolVersion = 2;
  }

  void capture(const std::string& state, std::string type, std::string desktop, bool compact,
               const std::vector<std::string>& expected) {
    auto environment = std::make_shared<FakeEnvironment>(std::map<std::string, std::string, std::less<>>{
        {"XDG_SESSION_TYPE", std::move(type)}, {"XDG_CURRENT_DESKTOP", std::move(desktop)}});
    for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
      auto store = std::make_shared<MemoryOnboardingStore>();
      store->stored = stored;
      auto probe = std::make_shared<DesktopAutomatedTrackingReadinessProbe>(runtime, environment);
      auto controller = std::make_shared<AutomatedTrackingOnboardingController>(probe, runtime, store, compact);
      ASSERT_TRUE(runTask(controller->start()));
      MaterialTheme material;
      AppFrame frame("Quillvane", material.light(), material.dark(), mode);
      qv::testing::TestWindow window;
      window.add(frame);
      window.showAndWait();
      AutomatedTrackingOnboardingDialog dialog(&window, controller, {}, automatedTrackingGuideUri("quillvane.invalid"));
      frame.shareThemeWith(dialog);
      dialog.show();
      ASSERT_TRUE(qv::testing::runUntil([&] { return dialog.get_mapped(); }));
      qv::testing::waitForFrames(dialog, 4);
      for (const std::string& text : expected) {
        const std::optional<int> left = leftOf(dialog, text);
        EXPECT_TRUE(left) << state << ": " << text;
        if (left) {
          EXPECT_LT(*left, 80) << text;
        }
      }
      EXPECT_GE(dialog.get_allocated_width(), 360);
      auto pixels = Gdk::Pixbuf::create(dialog.get_window(), 0, 0, dialog.get_allocated_width(),
                                        dialog.get_allocated_height());
      save(pixels, "automated-setup-" + state, mode);
      corners[mode] = cornerOf(pixels);
      dialog.hide();
      window.remove();
      qv::testing::pumpEvents();
    }
    EXPECT_NE(corners[ThemeMode::light], corners[ThemeMode::dark]) << state;
  }

  void at(Step step) {
    stored = AutomatedTrackingOnboardingProgress{};
    stored->step = step;
  }

  std::shared_ptr<ScriptedOnboardingRuntime> runtime = std::make_shared<ScriptedOnboardingRuntime>();
  std::optional<AutomatedTrackingOnboardingProgress> stored;
  std::map<ThemeMode, guint32> corners;
};

TEST_F(SetupScreenshots, TheThreeGuidedStepsAndTheCompactForm) {
  capture("capture", "x11", "XFCE", false,
          {"Review captured activity", "Step 1 of 3",
           "Track activity while Quillvane is open, then review it in Timeline.", "Timeline",
           "Automated capture settings"});
  at(Step::privacy);
  capture("privacy", "x11", "XFCE", false,
          {"Choose screenshot capture", "Step 2 of 3", "Screenshots are optional and stay on this profile.",
           "Capture active-window screenshots"});
  runtime->current.explicitlyEnabled = true;
  runtime->current.lifecycle = AutotrackingLifecycleState::running;
  at(Step::readiness);
  capture("readiness-x11", "x11", "XFCE", false,
          {"Complete setup", "Step 3 of 3", "Linux X11", "Activity capture: Ready",
           "System permission: Not required"});
  stored.reset();
  runtime->current.explicitlyEnabled = false;
  runtime->current.lifecycle = AutotrackingLifecycleState::disabled;
  capture("compact", "x11", "XFCE", true,
          {"Choose whether this profile can capture screenshots.",
           "Capture is off for this profile. Enable it to check readiness."});
}

TEST_F(SetupScreenshots, GnomeAndKdeEvidence) {
  runtime->current.explicitlyEnabled = true;
  runtime->current.lifecycle = AutotrackingLifecycleState::running;
  runtime->current.integration = AutotrackingIntegrationState::healthy;
  QuillvaneAutotrackingOptionalUrlStatus setup;
  setup.supported = setup.verified = setup.setupRequired = true;
  setup.actionLabel = "Enable browser accessibility";
  runtime->urlStatus = setup;
  at(Step::readiness);
  capture("readiness-gnome", "wayland", "GNOME", false,
          {"GNOME Wayland", "Activity capture: Ready", "GNOME Shell extension: Healthy",
           "Browser web addresses (optional): Setup available"});
  runtime->current.integration = AutotrackingIntegrationState::missing;
  runtime->current.lifecycle = AutotrackingLifecycleState::blocked;
  runtime->urlStatus.reset();
  capture("readiness-kde", "wayland", "KDE", false,
          {"KDE Wayland", "Activity capture: Blocked", "Host component: Missing", "KWin integration: Not verified",
           "This build cannot start host setup.", "Complete the required action, then check again."});
}

}  // namespace
}  // namespace qv::autotracking::test
