#include "quillvane/app/app_shell.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/async/detach.h"
#include "base/http/http_client.h"
#include "quillvane/utils/unhandled_error.h"
#include "quillvane/config/app_config.h"
#include "quillvane/di/di.h"
#include "quillvane/screens/startup/startup_failure_page.h"
#include "quillvane/screens/startup/startup_waiting_page.h"
#include "quillvane/screens/tracker/tracker_folder_picker.h"
#include "quillvane/utils/app_logger.h"

namespace qv {

namespace {

// With QV_BENCH_FIRST_FRAME=1 the start-up benchmark learns when a root is
// first drawn. Every root mounted until then is watched: one replaced before
// it drew (a slow machine) must not silence the report.
void reportFirstDraw(Gtk::Widget& root, const std::shared_ptr<bool>& reported) {
  const char* flag = std::getenv("QV_BENCH_FIRST_FRAME");
  if (flag == nullptr || std::strcmp(flag, "1") != 0 || *reported) return;
  auto connection = std::make_shared<sigc::connection>();
  *connection = root.signal_draw().connect(
      [connection, reported](const Cairo::RefPtr<Cairo::Context>&) {
        if (!std::exchange(*reported, true)) {
          std::fputs("first-frame\n", stderr);
          std::fflush(stderr);
        }
        connection->disconnect();
        return false;
      },
      false);
}

std::string systemLanguage() {
  const gchar* const* names = g_get_language_names();
  std::string locale = (names != nullptr && names[0] != nullptr) ? names[0] : "en";
  return locale.substr(0, locale.find('_'));
}

// The root's first requests (the update feed) are sent while it is mounted;
// libcurl, loaded for them, waits until that frame is drawn, or this long.
constexpr std::chrono::milliseconds kHttpLibraryHoldLimit{1000};

// The one live store of the data root, the one the session's preference layer uses.
std::shared_ptr<PreferenceStore> devicePreferences() {
  if (Di::host().preferences) return Di::host().preferences;
  return Di::find<PreferenceStore>();
}

}  // namespace

AppShell::AppShell(engine::Host& host, ApplicationShutdown& shutdown, StartupDiagnostics& diagnostics)
    : host_(host),
      shutdown_(shutdown),
      diagnostics_(diagnostics),
      window_manager_(host.messenger()),
      tray_client_(host.messenger(), host.assetDirectory()),
      url_launcher_(host.messenger()),
      frames_(host.window()) {
  setTrackerPlatformMessenger(&host.messenger());
}

AppShell::~AppShell() {
  HttpClient::allowLibraryLoad();
  setTrackerPlatformMessenger(nullptr);
  Di::host().waitForEndOfFrame = nullptr;
  host_.mountRoot(nullptr);
  root_.reset();
}

Task<void> AppShell::initWindowManager() {
  co_await window_manager_.init();
  lifecycle_ = std::make_unique<QuillvaneWindowLifecycle>(shutdown_, window_manager_);
  co_await window_manager_.setPreventClose(true);
}

void AppShell::closeApplicationWindow() {
  detach(qv::closeApplicationWindow(shutdown_, window_manager_), reportErrorsAs("Closing the window"));
}

void AppShell::mountWaitingScreen() {
  auto view = std::make_unique<ApplicationShutdownView>(shutdown_, ThemeMode::system, [] {
    return std::make_unique<StartupWaitingPage>(StartupWaitingPageController::openingQuillvane());
  });
  mount(std::move(view), StartupSurface::waiting);
}

void AppShell::mountFailureScreen(StartupFailure failure, int, std::function<void()> retry,
                                  std::optional<std::string> detail) {
  // A new view per attempt, so every failure screen starts in its initial state.
  auto view = std::make_unique<ApplicationShutdownView>(shutdown_, ThemeMode::system, [this, failure, retry, detail] {
    auto controller = std::make_unique<StartupFailurePageController>(
        // On the next turn of the loop: the closing screen replaces this page, which must not
        // go while its own button handler runs.
        failure, [this] { Glib::signal_idle().connect_once([this] { closeApplicationWindow(); }); }, retry,
        environment_, url_launcher_, kLinuxCredentialHelpPage, detail);
    return std::make_unique<StartupFailurePage>(std::move(controller));
  });
  mount(std::move(view), StartupSurface::recovery);
}

Task<void> AppShell::showFailureWindow() {
  co_await window_manager_.setSize(kFailureWindowSize);
  co_await window_manager_.center();
  co_await window_manager_.show();
  co_await window_manager_.focus();
}

Task<void> AppShell::prepareApplication(std::optional<LogLevel> level) {
  tray_ = std::make_unique<QuillvaneTray>(iconPath(), tray_client_, window_manager_,
                                          std::make_shared<ContainerSystraySession>());
  // The view and its messenger go at the end of a shutdown, before this shell.
  tray_->skipInitWhen([this] { return shutdown_.isCloseRequested(); });
  locale_ = systemLanguage();
  std::string line = "Dependencies resolved. Application starting. Data dir: ";
  if (auto config = Di::find<AppConfig>()) line += config->appLocalDir().string();
  if (level) line += " Log level: " + std::string(logLevelName(*level));
  if (auto logger = Di::find<AppLogger>()) logger->info(line);
  co_return;
}

Task<void> AppShell::showApplicationWindow() {
  co_await window_manager_.setAsFrameless();
  co_await window_manager_.setSize(kApplicationWindowSize);
  co_await window_manager_.center();
  co_await window_manager_.setMinimumSize(kApplicationWindowSize);
  const platform::Color transparent{0, 0, 0, 0};
  co_await window_manager_.setBackgroundColor(transparent);
  co_await window_manager_.setSkipTaskbar(false);
  co_await window_manager_.setTitleBarStyle(platform::TitleBarStyle::hidden);
  co_await window_manager_.show();
  co_await window_manager_.focus();
}

Task<void> AppShell::startTray() {
  if (tray_) co_await tray_->init();
}

void AppShell::mountApplication() {
  std::shared_ptr<NavigationService> navigation = Di::find<NavigationService>();
  NavigationService& navigator_key = navigation ? *navigation : own_navigation_;
  // Transitions let the root paint its "opening" state before tearing down.
  Di::host().waitForEndOfFrame = endOfFrameWaiter(
      [this](std::function<void()> callback) { frames_.addPostFrameCallback(std::move(callback)); });
  Di::markApplicationUiMounted();
  std::shared_ptr<RouteObserver> observer = Di::find<RouteObserver>();
  MyApp::Options options;
  options.locale = locale_;
  options.routeObserver = observer.get();
  options.preferences = devicePreferences();
  options.updateAlert = updateAlertFactory(options.preferences);
  platform::UrlLauncherClient* launcher = &url_launcher_;
  options.openUrl = [launcher](std::string url) { return launcher->launch(std::move(url)); };
  HttpClient::deferLibraryLoad(kHttpLibraryHoldLimit);
  frames_.addPostFrameCallback([] { HttpClient::allowLibraryLoad(); });
  auto root = std::make_unique<MyApp>(std::move(options), navigator_key, shutdown_, session_);
  mount(std::move(root), StartupSurface::application);
}

void AppShell::mount(std::unique_ptr<Gtk::Widget> root, StartupSurface surface) {
  Gtk::Widget* widget = root.get();
  runAppWithStartupDiagnostics(
      frames_,
      [&] {
        host_.mountRoot(widget->gobj());
        reportFirstDraw(*widget, first_draw_reported_);
      },
      diagnostics_, surface);
  // The previous root goes only after the new one is in place.
  root_ = std::move(root);
}

UpdateAlertFactory AppShell::updateAlertFactory(const std::shared_ptr<PreferenceStore>& devicePreferences) {
  std::shared_ptr<const AppConfig> config = Di::find<AppConfig>();
  if (!config) return {};
  UpdateAlertSources sources;
  sources.appcastUrl = config->appcastUrl();
  sources.hostIntegrationActionUrlOverride = config->hostIntegrationActionUrlOverride();
  sources.preferences = devicePreferences;
  sources.runtime = &capture_runtime_;
  platform::UrlLauncherClient* launcher = &url_launcher_;
  sources.openUrl = [launcher](std::string url) { return launcher->launch(std::move(url)); };
  return makeUpdateAlertFactory(std::move(sources));
}

std::string AppShell::iconPath() const {
  if (auto config = Di::find<AppConfig>()) {
    if (!config->iconPath().empty()) return config->iconPath().string();
  }
  return std::string(host_.assetDirectory()) + "/assets/img/icon.png";
}

}  // namespace qv
