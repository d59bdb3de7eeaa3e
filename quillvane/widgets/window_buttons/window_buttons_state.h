// The caption buttons' own idea of whether the window is maximized. It starts
// false on every page and follows only the buttons' own actions, not a
// maximize by the title bar or by the desktop.
#pragma once

#include <functional>

#include "quillvane/widgets/window_controls.h"

namespace qv {

class WindowButtonsState {
 public:
  explicit WindowButtonsState(WindowControls& controls, std::function<void()> onChanged = {})
      : controls_(controls), on_changed_(std::move(onChanged)) {}

  bool maximized() const { return maximized_; }

  void minimize() {
    controls_.minimize();
    set(false);
  }
  void maximizeOrRestore() {
    if (maximized_) {
      controls_.unmaximize();
      set(false);
    } else {
      controls_.maximize();
      set(true);
    }
  }
  void close() {
    controls_.close();
    set(false);
  }

 private:
  void set(bool maximized) {
    maximized_ = maximized;
    if (on_changed_) on_changed_();
  }

  WindowControls& controls_;
  std::function<void()> on_changed_;
  bool maximized_ = false;
};

}  // namespace qv
