// TimelinePeriodTitleControl: the period's title in the timeline's header,
// a button that opens the period chooser in a 328 x 548 popup. A commit the
// controller takes (or one naming the period already shown) closes the
// popup; one it refuses keeps the popup open as it was. Disabled while a
// navigation runs; the focus comes back to the title whenever the popup
// closes. The popup points at the control around the button, which stays
// sensitive: a disabled anchor would close it during every navigation.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "base/async/clock.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/screens/tracker/timeline/timeline_period_chooser.h"
#include "quillvane/screens/tracker/timeline/timeline_period_controller.h"

namespace qv {

class TimelinePeriodTitleControl : public Gtk::Box {
 public:
  static constexpr int kPopupWidth = 328;
  static constexpr int kPopupHeight = 548;

  TimelinePeriodTitleControl(std::shared_ptr<TimelinePeriodController> period, bool compact = false,
                             const Clock& clock = SystemClock::instance());
  ~TimelinePeriodTitleControl() override;

  void setCompact(bool compact);
  bool popupOpen() const { return popover_.get_visible(); }
  void closePopup();

  Gtk::Button& button() { return button_; }

  // --- For tests
  Gtk::Label& titleLabel() { return title_; }
  Gtk::Popover& popup() { return popover_; }
  // Null while the popup is closed.
  TimelinePeriodChooser* chooser() { return chooser_.get(); }

 private:
  void toggle();
  void update();
  void openPopup();
  static Task<void> commit(TimelinePeriodTitleControl* self, std::shared_ptr<bool> alive,
                           TimelinePeriodSelection selection);

  std::shared_ptr<TimelinePeriodController> period_;
  bool compact_;
  bool refocus_ = false;
  const Clock& clock_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Gtk::Button button_;
  Gtk::Box content_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Label title_;
  Gtk::Image chevron_;
  // A popover that leaves with no window around it loses one reference too
  // many on its way out; a reference of our own, dropped after it only if it
  // is still there, keeps that from reaching freed memory. Declared before
  // the popover, so it goes after it.
  struct PopoverHold {
    GObject* object = nullptr;
    ~PopoverHold() {
      if (object == nullptr) return;
      g_object_remove_weak_pointer(object, reinterpret_cast<gpointer*>(&object));
      g_object_unref(object);
    }
  } popover_hold_;
  Gtk::Popover popover_;
  Gtk::Box popup_box_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<TimelinePeriodChooser> chooser_;
  Subscription period_subscription_;
};

}  // namespace qv
