// The root of one application frame: it carries a light and a dark theme and
// a theme mode, and styles everything below it with the theme the mode picks.
// In system mode it follows the desktop's light or dark preference as it
// changes. A theme's CSS is installed on the screen once, when a frame first
// shows it.
#pragma once

#include <gtkmm.h>

#include <string>
#include <vector>

#include "quillvane/theme/app_theme.h"
#include "quillvane/theme/theme_mode.h"

namespace qv {

// Installs the theme's CSS on the default screen unless it is there already.
// Throws Gtk::CssProviderError when the CSS does not parse.
void installTheme(const AppTheme& theme);
bool isThemeInstalled(const std::string& cssClass);

// The desktop's preference: a dark GTK theme, GTK's prefer-dark setting, or
// the desktop interface's "prefer-dark" colour scheme.
Brightness systemBrightness();

class AppFrame : public Gtk::EventBox {
 public:
  AppFrame(std::string title, AppTheme light, AppTheme dark, ThemeMode mode);
  ~AppFrame() override;

  const std::string& title() const { return title_; }
  // The frame's locale; the application's frames are all en-US.
  const std::string& locale() const { return locale_; }

  ThemeMode themeMode() const { return mode_; }
  void setThemeMode(ThemeMode mode);
  Brightness brightness() const;
  const AppTheme& activeTheme() const;

  // After the active theme changed (mode change or desktop preference).
  sigc::signal<void()>& signalThemeChanged() { return theme_changed_; }

  // Gives another toplevel (a dialog of this frame) the frame's theme, and
  // keeps it in step while both live.
  void shareThemeWith(Gtk::Window& window);

  // The frame `widget` is shown in, or nullptr.
  static AppFrame* of(Gtk::Widget& widget);

 private:
  void applyTheme();
  void followSystemPreference();

  std::string title_;
  std::string locale_ = "en-US";
  AppTheme light_;
  AppTheme dark_;
  ThemeMode mode_;
  std::string applied_class_;
  Brightness system_brightness_;
  std::vector<sigc::connection> system_watches_;
  Glib::RefPtr<Gio::Settings> interface_settings_;
  std::vector<Gtk::Window*> sharing_;
  sigc::signal<void()> theme_changed_;
};

}  // namespace qv
