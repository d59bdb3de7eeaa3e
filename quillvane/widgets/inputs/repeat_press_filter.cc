#include "quillvane/widgets/inputs/repeat_press_filter.h"

namespace qv {

RepeatPressFilter::RepeatPressFilter(Gtk::Widget& widget) {
  widget.add_events(Gdk::BUTTON_PRESS_MASK);
  // Ahead of the widget's own handling, which turns the press into a click.
  press_ = widget.signal_button_press_event().connect(
      [this](GdkEventButton* event) {
        // The desktop sends the second press of a double click twice: as a
        // plain press, then as the double press.
        if (event->type == GDK_BUTTON_PRESS) repeat_ = false;
        if (event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS) repeat_ = true;
        return false;
      },
      false);
}

bool RepeatPressFilter::isRepeat() const {
  GdkEvent* current = gtk_get_current_event();
  if (current == nullptr) return false;
  const GdkEventType type = current->type;
  gdk_event_free(current);
  const bool pointer = type == GDK_BUTTON_RELEASE || type == GDK_BUTTON_PRESS || type == GDK_2BUTTON_PRESS ||
                       type == GDK_3BUTTON_PRESS || type == GDK_TOUCH_END;
  return pointer && repeat_;
}

}  // namespace qv
