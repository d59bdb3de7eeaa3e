// A message above a thin indeterminate progress bar.
#pragma once

#include <gtkmm.h>

#include <string>

#include "quillvane/widgets/feedback/linear_progress_bar.h"

namespace qv {

class SimpleProgressIndicator : public Gtk::Box {
 public:
  explicit SimpleProgressIndicator(std::string message);

  Gtk::Label& messageLabel() { return label_; }
  LinearProgressBar& bar() { return bar_; }

 private:
  Gtk::Label label_;
  LinearProgressBar bar_;
};

}  // namespace qv
