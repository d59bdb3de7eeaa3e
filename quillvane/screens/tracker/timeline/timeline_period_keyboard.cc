#include "quillvane/screens/tracker/timeline/timeline_period_keyboard.h"

#include <utility>

#include "base/async/detach.h"
#include "quillvane/screens/tracker/timeline/timeline_keyboard.h"

namespace qv {

namespace {

Task<void> keyboardNavigate(std::shared_ptr<TimelinePeriodController> period, int step) {
  if (step == 0) {
    co_await period->currentPeriod();
  } else if (step < 0) {
    co_await period->previous();
  } else {
    co_await period->next();
  }
}

}  // namespace

TimelinePeriodKeyboardScope::TimelinePeriodKeyboardScope(std::shared_ptr<TimelinePeriodController> period,
                                                         std::function<void(std::exception_ptr)> navigationFailed)
    : period_(std::move(period)), navigation_failed_(std::move(navigationFailed)) {
  set_name("timeline-period-keyboard-scope");
  set_visible_window(false);
  set_can_focus(false);
}

TimelinePeriodKeyboardScope::~TimelinePeriodKeyboardScope() {
  release_watch_.disconnect();
  focus_watch_.disconnect();
}

// GTK sends a held key again as presses; the window sees every release,
// also those a field or a dialog takes, so the held set stays true.
void TimelinePeriodKeyboardScope::watchWindow() {
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (window == nullptr || window == window_) return;
  window_ = window;
  release_watch_.disconnect();
  release_watch_ = window->signal_key_release_event().connect(
      [this](GdkEventKey* released) {
        pressed_keys_.erase(released->hardware_keycode);
        return false;
      },
      false);
  focus_watch_.disconnect();
  focus_watch_ = window->signal_focus_out_event().connect(
      [this](GdkEventFocus*) {
        pressed_keys_.clear();
        return false;
      },
      false);
}

bool TimelinePeriodKeyboardScope::on_key_press_event(GdkEventKey* event) {
  if (Gtk::EventBox::on_key_press_event(event)) return true;
  watchWindow();
  const bool repeat = !pressed_keys_.insert(event->hardware_keycode).second;
  if (repeat || !period_ || period_->isDisposed()) return false;
  const Gtk::Widget* focus = window_ != nullptr ? window_->get_focus() : nullptr;
  const std::optional<int> step = timelinePeriodKey(*event, focus);
  if (!step) return false;
  detach(keyboardNavigate(period_, *step), navigation_failed_);
  return true;
}

}  // namespace qv
