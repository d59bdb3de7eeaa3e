// A thin indeterminate progress bar: a block sliding along the track while
// the bar is shown, styled by the theme (progressbar.qv-linear).
#pragma once

#include <gtkmm.h>

#include <string>

namespace qv {

class LinearProgressBar : public Gtk::ProgressBar {
 public:
  LinearProgressBar();
  ~LinearProgressBar() override;

  void setAccessibleLabel(const std::string& label);

 protected:
  void on_map() override;
  void on_unmap() override;

 private:
  sigc::connection pulse_;
};

}  // namespace qv
