// The real window and screens behind start-up: the window-manager, tray and
// URL-launcher clients on the engine's messenger, the close listener, the
// tray, and the root screens mounted in the engine view (each inside the
// shutdown view). Lives for the process.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>

#include "base/env/environment.h"
#include "engine/host.h"
#include "quillvane/app/gtk_frame_events.h"
#include "quillvane/app/my_app.h"
#include "quillvane/app/root_session.h"
#include "quillvane/platform/tray_client.h"
#include "quillvane/platform/url_launcher_client.h"
#include "quillvane/platform/window_manager_client.h"
#include "quillvane/services/update/host_runtime_source.h"
#include "quillvane/services/navigation/navigation_service.h"
#include "quillvane/shutdown/application_shutdown.h"
#include "quillvane/shutdown/window_lifecycle.h"
#include "quillvane/startup/startup_diagnostics.h"
#include "quillvane/startup/startup_pipeline.h"
#include "quillvane/systray/quillvane_tray.h"

namespace qv {

inline constexpr platform::WindowSize kApplicationWindowSize{396, 720};
inline constexpr platform::WindowSize kFailureWindowSize{460, 720};

class AppShell final : public StartupScreens {
 public:
  AppShell(engine::Host& host, ApplicationShutdown& shutdown, StartupDiagnostics& diagnostics);
  ~AppShell() override;

  Task<void> initWindowManager() override;
  void mountWaitingScreen() override;
  void mountFailureScreen(StartupFailure failure, int attempt, std::function<void()> retry,
                          std::optional<std::string> detail) override;
  Task<void> showFailureWindow() override;
  Task<void> prepareApplication(std::optional<LogLevel> level) override;
  Task<void> showApplicationWindow() override;
  Task<void> startTray() override;
  void mountApplication() override;

  platform::WindowManagerClient& windowManager() { return window_manager_; }
  // Closes the window the way the failure screen's "Close" does.
  void closeApplicationWindow();

 private:
  void mount(std::unique_ptr<Gtk::Widget> root, StartupSurface surface);
  std::string iconPath() const;
  UpdateAlertFactory updateAlertFactory(const std::shared_ptr<PreferenceStore>& devicePreferences);

  engine::Host& host_;
  ApplicationShutdown& shutdown_;
  StartupDiagnostics& diagnostics_;
  platform::WindowManagerClient window_manager_;
  platform::TrayClient tray_client_;
  platform::UrlLauncherClient url_launcher_;
  SystemEnvironment environment_;
  GtkFrameEvents frames_;
  DiRootSession session_;
  NavigationService own_navigation_;
  // Capture stays off until the autotracking coordinator publishes its state here.
  update::NotifierHostRuntimeSource capture_runtime_;
  std::unique_ptr<QuillvaneWindowLifecycle> lifecycle_;
  std::unique_ptr<QuillvaneTray> tray_;
  std::unique_ptr<Gtk::Widget> root_;
  std::string locale_ = "en";
  std::shared_ptr<bool> first_draw_reported_ = std::make_shared<bool>(false);
};

}  // namespace qv
