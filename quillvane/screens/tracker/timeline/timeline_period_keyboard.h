// TimelinePeriodKeyboardScope: wraps the timeline view (the day timeline or
// an overview) and moves between periods with Alt+Left, Alt+Right and Alt+T.
// It never takes the focus; it sees the keys its focused descendants left
// unhandled. Only the first press of a key counts (a held key navigates
// once), releases pass through, and a focused text field keeps every key.
#pragma once

#include <gtkmm.h>

#include <exception>
#include <functional>
#include <memory>
#include <set>

#include "quillvane/screens/tracker/timeline/timeline_period_controller.h"

namespace qv {

class TimelinePeriodKeyboardScope : public Gtk::EventBox {
 public:
  // `navigationFailed` hears a navigation whose guard or day load threw;
  // absent: written to standard error.
  TimelinePeriodKeyboardScope(std::shared_ptr<TimelinePeriodController> period,
                              std::function<void(std::exception_ptr)> navigationFailed = {});
  ~TimelinePeriodKeyboardScope() override;

 protected:
  bool on_key_press_event(GdkEventKey* event) override;

 private:
  void watchWindow();

  std::shared_ptr<TimelinePeriodController> period_;
  std::function<void(std::exception_ptr)> navigation_failed_;
  // Hardware keys held down, to tell a repeat from a press.
  std::set<guint16> pressed_keys_;
  Gtk::Window* window_ = nullptr;
  sigc::connection release_watch_;
  sigc::connection focus_watch_;
};

}  // namespace qv
