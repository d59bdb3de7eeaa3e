// Pointer moves inside one widget's window tree as the X server delivers
// them: the leave and enter events when the pointer passes into another
// window, with the detail X gives them relative to the content window, then
// the motion. Header only, so benchmarks can drive widgets the same way.
#pragma once

#include <gtk/gtk.h>

namespace qv::testing {

class PointerCrossings {
 public:
  // `content` is the window the others are children of.
  explicit PointerCrossings(GdkWindow* content) : content_(content) {}

  // A move to (x, y) of `target`, one of the tree's windows.
  void moveTo(GdkWindow* target, double x, double y) {
    if (target != pointer_in_) {
      if (pointer_in_ != nullptr) {
        deliver(GDK_LEAVE_NOTIFY, pointer_in_, 0, 0,
                pointer_in_ == content_ ? GDK_NOTIFY_INFERIOR
                                        : (target == content_ ? GDK_NOTIFY_ANCESTOR : GDK_NOTIFY_NONLINEAR));
      }
      deliver(GDK_ENTER_NOTIFY, target, x, y,
              target == content_ ? (pointer_in_ == nullptr ? GDK_NOTIFY_NONLINEAR : GDK_NOTIFY_INFERIOR)
                                 : (pointer_in_ == content_ ? GDK_NOTIFY_ANCESTOR : GDK_NOTIFY_NONLINEAR));
      pointer_in_ = target;
    }
    deliver(GDK_MOTION_NOTIFY, target, x, y, GDK_NOTIFY_NONLINEAR);
  }

  static void deliver(GdkEventType type, GdkWindow* window, double x, double y, GdkNotifyType detail) {
    GdkEvent* event = gdk_event_new(type);
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    if (type == GDK_MOTION_NOTIFY) {
      event->motion.window = GDK_WINDOW(g_object_ref(window));
      event->motion.x = x;
      event->motion.y = y;
      event->motion.time = GDK_CURRENT_TIME;
    } else {
      event->crossing.window = GDK_WINDOW(g_object_ref(window));
      event->crossing.x = x;
      event->crossing.y = y;
      event->crossing.mode = GDK_CROSSING_NORMAL;
      event->crossing.detail = detail;
      event->crossing.time = GDK_CURRENT_TIME;
    }
    gtk_main_do_event(event);
    gdk_event_free(event);
  }

 private:
  GdkWindow* content_;
  GdkWindow* pointer_in_ = nullptr;
};

}  // namespace qv::testing
