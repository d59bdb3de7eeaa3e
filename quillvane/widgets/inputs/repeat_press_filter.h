// Tells the click that ends the second or third press of a double or triple
// click from a click of its own. A person who double-clicks a button means
// one press: the second click must not undo the first, even when the button
// under the pointer was rebuilt in between. Key presses are never repeats.
#pragma once

#include <gtkmm.h>

namespace qv {

class RepeatPressFilter {
 public:
  // Watches `widget`'s pointer presses for as long as the filter lives.
  explicit RepeatPressFilter(Gtk::Widget& widget);
  ~RepeatPressFilter() { press_.disconnect(); }
  RepeatPressFilter(const RepeatPressFilter&) = delete;
  RepeatPressFilter& operator=(const RepeatPressFilter&) = delete;

  // Whether the pointer event being handled now ends a press that belongs to
  // a double or triple click; false while a key or anything else is handled.
  bool isRepeat() const;

 private:
  bool repeat_ = false;
  sigc::connection press_;
};

}  // namespace qv
