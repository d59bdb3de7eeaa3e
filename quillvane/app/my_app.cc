#include "quillvane/app/my_app.h"

#include <utility>

#include "base/async/detach.h"
#include "quillvane/app/account_reachout_prompt.h"
#include "quillvane/app/app_routes.h"
#include "quillvane/utils/unhandled_error.h"
#include "quillvane/screens/session_recovery/session_recovery_page.h"
#include "quillvane/screens/startup/startup_waiting_page.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"

namespace qv {

namespace {

// Expanding a theme's CSS is the same work every time: done once, for the
// first frame that asks.
const AppTheme& lightTheme() {
  static const AppTheme theme = MaterialTheme().light();
  return theme;
}

const AppTheme& darkTheme() {
  static const AppTheme theme = MaterialTheme().dark();
  return theme;
}

// An application frame that owns the one screen (or navigator) inside it.
class OwningFrame : public AppFrame {
 public:
  OwningFrame(std::string title, ThemeMode mode, std::unique_ptr<Gtk::Widget> content)
      : AppFrame(std::move(title), lightTheme(), darkTheme(), mode), content_(std::move(content)) {
    add(*content_);
    content_->show();
  }
  ~OwningFrame() override { remove(); }

 private:
  std::unique_ptr<Gtk::Widget> content_;
};

Task<void> storeThemeMode(ThemeModePreference preference, ThemeMode mode) { co_await preference.store(mode); }

}  // namespace

MyApp::MyApp(Options options, NavigationService& navigation, ApplicationShutdown& shutdown, RootSession& session)
    : options_(std::move(options)),
      navigation_(navigation),
      shutdown_(shutdown),
      session_(session),
      preference_(options_.preferences) {
  session_generation_ = session_.generation().value();
  generation_subscription_ = session_.generation().addListener([this] { onSessionChanged(); });
  loadThemeMode();
  view_ = std::make_unique<ApplicationShutdownView>(shutdown_, theme_mode_, [this] { return buildOpenApplication(); });
  add(*view_);
  view_->show();
}

MyApp::~MyApp() {
  *alive_ = false;
  generation_subscription_ = Subscription();
  remove();
  view_.reset();
}

void MyApp::updateThemeMode(ThemeMode mode) {
  auto alive = alive_;
  auto apply = [this, alive, mode] {
    if (*alive) applyThemeMode(mode);
  };
  // The preference write comes first; the mode applies once it is stored.
  auto run = [](ThemeModePreference preference, ThemeMode mode, std::function<void()> apply) -> Task<void> {
    co_await storeThemeMode(std::move(preference), mode);
    apply();
  };
  detach(run(preference_, mode, std::move(apply)), reportErrorsAs("Changing the theme mode"));
}

void MyApp::navigateBack() { navigation_.navigateBack(); }

AppNavigator* MyApp::navigator() const { return dynamic_cast<AppNavigator*>(navigation_.navigator()); }

AppFrame* MyApp::frame() { return view_ ? dynamic_cast<AppFrame*>(view_->content()) : nullptr; }

void MyApp::loadThemeMode() {
  try {
    theme_mode_ = preference_.load();
  } catch (...) {
    reportUnhandledError("Reading the theme mode", std::current_exception());
  }
}

void MyApp::applyThemeMode(ThemeMode mode) {
  theme_mode_ = mode;
  if (view_) view_->setThemeMode(mode);
  if (AppFrame* shown = frame()) shown->setThemeMode(mode);
}

void MyApp::onSessionChanged() {
  session_generation_ = session_.generation().value();
  // Only the open application follows the session; the closing screens stay as they are.
  if (view_ && view_->shownProgress() == ApplicationShutdownProgress::idle) view_->rebuild();
}

std::unique_ptr<Gtk::Widget> MyApp::buildOpenApplication() {
  if (session_.isTransitioning()) {
    return std::make_unique<StartupWaitingPage>(StartupWaitingPageController::openingProfile(theme_mode_));
  }
  if (std::optional<std::string> failure = session_.transitionFailure()) return buildRecoveryFrame(*failure);
  return buildApplicationFrame();
}

std::unique_ptr<Gtk::Widget> MyApp::buildApplicationFrame() {
  const std::string initial = session_.hasAttachedProfile() ? "/" : "/login";
  auto navigate_back = [this] { navigateBack(); };
  PageWrapper wrap_tracker;
  if (options_.updateAlert) {
    wrap_tracker = [this](std::unique_ptr<Gtk::Widget> page) { return wrapTrackerInUpdateAlert(std::move(page)); };
  }
  std::unique_ptr<Gtk::Widget> screens = std::make_unique<AppNavigator>(
      makeAppRoutes(navigate_back, std::move(wrap_tracker), options_.openUrl), initial, options_.routeObserver,
      navigation_);
  if (options_.openUrl) screens = wrapInReachoutPrompt(std::move(screens), options_.openUrl);
  return std::make_unique<OwningFrame>(kTitle, theme_mode_, std::move(screens));
}

std::unique_ptr<Gtk::Widget> MyApp::buildRecoveryFrame(const std::string& failure) {
  RootSession* session = &session_;
  auto controller = std::make_unique<SessionRecoveryPageController>(
      failure, [session]() -> Task<void> { return session->recoverFailedSession(); });
  return std::make_unique<OwningFrame>("", theme_mode_, std::make_unique<SessionRecoveryPage>(std::move(controller)));
}

std::unique_ptr<Gtk::Widget> MyApp::wrapTrackerInUpdateAlert(std::unique_ptr<Gtk::Widget> page) {
  std::shared_ptr<update::QuillvaneUpdateAlertController> controller;
  try {
    controller = options_.updateAlert();
  } catch (...) {
    // The tracker stays usable without its update notices.
    reportUnhandledError("Building the update alert", std::current_exception());
    return page;
  }
  return std::make_unique<UpdateAlertedPage>(std::move(controller), std::move(page));
}

}  // namespace qv
