// The root screen, mounted once on a successful start and kept for the
// process. It follows the session: "Opening profile" while a transition runs,
// the session recovery screen after a failed one, otherwise the application
// frame with its routes, opened at "/" with an attached profile and at
// "/login" without. Each session generation gets a fresh screen tree. It owns
// the theme mode and its stored preference, and sits in the shutdown view.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <string>

#include "base/async/subscription.h"
#include "quillvane/app/app_navigator.h"
#include "quillvane/app/root_session.h"
#include "quillvane/app/theme_mode_preference.h"
#include "quillvane/app/update_alert_mount.h"
#include "quillvane/services/navigation/navigation_service.h"
#include "quillvane/shutdown/application_shutdown.h"
#include "quillvane/shutdown/application_shutdown_view.h"
#include "quillvane/theme/theme_mode.h"

namespace qv {

class AppFrame;

class MyApp : public Gtk::EventBox {
 public:
  static constexpr char kTitle[] = "Quillvane";

  struct Options {
    // The application locale (language part), e.g. "en".
    std::string locale = "en";
    // May be null: screens then see no route events.
    RouteObserver* routeObserver = nullptr;
    // Where the theme mode is kept; null keeps it for this run only.
    std::shared_ptr<PreferenceStore> preferences;
    // Builds the update alert around every tracker page; none leaves the page bare.
    UpdateAlertFactory updateAlert;
    // Opens addresses in the browser (about screen, feedback prompt); none
    // leaves the screens without the feedback prompt.
    std::function<Task<void>(std::string url)> openUrl;
  };

  // All references must outlive the root.
  MyApp(Options options, NavigationService& navigation, ApplicationShutdown& shutdown, RootSession& session);
  ~MyApp() override;

  ThemeMode themeMode() const { return theme_mode_; }
  // Stores the mode, then applies it; handed to the tracker screen.
  void updateThemeMode(ThemeMode mode);
  void navigateBack();

  int sessionGeneration() const { return session_generation_; }
  ApplicationShutdownView& view() { return *view_; }
  // The mounted application frame's navigator, or null (waiting, recovery or closing screen).
  AppNavigator* navigator() const;
  // The frame currently shown (application, recovery or waiting frame), or null.
  AppFrame* frame();

 private:
  void loadThemeMode();
  void applyThemeMode(ThemeMode mode);
  void onSessionChanged();
  std::unique_ptr<Gtk::Widget> buildOpenApplication();
  std::unique_ptr<Gtk::Widget> buildApplicationFrame();
  std::unique_ptr<Gtk::Widget> buildRecoveryFrame(const std::string& failure);
  std::unique_ptr<Gtk::Widget> wrapTrackerInUpdateAlert(std::unique_ptr<Gtk::Widget> page);

  Options options_;
  NavigationService& navigation_;
  ApplicationShutdown& shutdown_;
  RootSession& session_;
  ThemeModePreference preference_;
  ThemeMode theme_mode_ = ThemeMode::system;
  int session_generation_ = 0;
  std::unique_ptr<ApplicationShutdownView> view_;
  Subscription generation_subscription_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv
