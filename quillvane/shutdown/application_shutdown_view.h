// Wraps every screen the application mounts: while no shutdown runs it shows
// what its builder makes; from the first close request on it shows the closing
// screen ("Closing Quillvane"), and after a failed shutdown "Quillvane could
// not close" without a progress bar. It never goes back to the builder's screen.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>

#include "base/async/subscription.h"
#include "quillvane/shutdown/application_shutdown.h"
#include "quillvane/theme/theme_mode.h"

namespace qv {

class ApplicationShutdownView : public Gtk::EventBox {
 public:
  // The builder's widget is owned by the view (it may be managed or not).
  using Builder = std::function<std::unique_ptr<Gtk::Widget>()>;

  ApplicationShutdownView(ApplicationShutdown& shutdown, ThemeMode themeMode, Builder builder);
  ~ApplicationShutdownView() override;

  // Builds the screen for the current progress again (the root does so for a new session).
  void rebuild();
  void setThemeMode(ThemeMode themeMode);
  ThemeMode themeMode() const { return theme_mode_; }

  Gtk::Widget* content() { return content_.get(); }
  ApplicationShutdownProgress shownProgress() const { return shown_; }

 private:
  std::unique_ptr<Gtk::Widget> buildFor(ApplicationShutdownProgress progress);
  void showContent(std::unique_ptr<Gtk::Widget> content);

  ApplicationShutdown& shutdown_;
  ThemeMode theme_mode_;
  Builder builder_;
  std::unique_ptr<Gtk::Widget> content_;
  ApplicationShutdownProgress shown_ = ApplicationShutdownProgress::idle;
  Subscription progress_subscription_;
};

}  // namespace qv
