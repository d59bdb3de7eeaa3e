// The waiting screen: a complete application frame ("Quillvane startup", the
// application's light and dark themes, the controller's theme mode) around a
// page titled "Quillvane" whose scrolling body centres, at most 380 px wide,
// the stopwatch logo, the bold message and, as the controller says, the
// profile hint, a thin indeterminate bar and the keyring note.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "quillvane/screens/startup/startup_waiting_page_controller.h"
#include "quillvane/screens/startup/stopwatch_logo.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/widgets/base_scaffold.h"
#include "quillvane/widgets/feedback/linear_progress_bar.h"
#include "quillvane/widgets/layout/max_width_bin.h"

namespace qv {

class StartupWaitingPage : public AppFrame {
 public:
  static constexpr int kMaxContentWidth = 380;

  explicit StartupWaitingPage(StartupWaitingPageController controller,
                              std::shared_ptr<WindowControls> windowControls = nullptr);

  const StartupWaitingPageController& controller() const { return controller_; }
  BaseScaffold& scaffold() { return scaffold_; }
  Gtk::Label& headline() { return headline_; }
  Gtk::Label& profileHint() { return hint_; }
  Gtk::Label& keyringNote() { return note_; }
  LinearProgressBar& progressBar() { return progress_; }

 private:
  StartupWaitingPageController controller_;
  Gtk::ScrolledWindow scroller_;
  MaxWidthBin column_{kMaxContentWidth};
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 0};
  StopwatchLogo logo_;
  Gtk::Label headline_;
  Gtk::Label hint_;
  LinearProgressBar progress_;
  Gtk::Label note_;
  BaseScaffold scaffold_;
};

}  // namespace qv
