// Frame hooks of the real window for the start-up frame diagnostics: the end
// of the next painted frame, and the first frame drawn in the process.
#pragma once

#include <gtkmm.h>

#include "quillvane/startup/startup_frame_diagnostics.h"

namespace qv {

class GtkFrameEvents final : public StartupFrameEvents {
 public:
  // `window` is the toplevel the roots are mounted in; it may be null (then callbacks run on the next idle).
  explicit GtkFrameEvents(GtkWindow* window) : window_(window) {}

  void addPostFrameCallback(std::function<void()> callback) override;
  void whenFirstFrameRasterized(std::function<void()> done, std::function<void(std::exception_ptr)> failed) override;

 private:
  GtkWindow* window_;
  bool first_frame_drawn_ = false;
};

}  // namespace qv
