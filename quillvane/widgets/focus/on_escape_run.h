// Runs an action when Escape is pressed anywhere below it and no focused
// descendant consumed the key. It takes the focus itself when it appears and
// nothing else in the window has it. The key counts as handled only when the
// action returns true; key repeats, releases and other keys pass on. Tab
// goes to the widgets below it first; it holds the focus itself only between
// the last of them and the first.
#pragma once

#include <gtkmm.h>

#include <functional>

namespace qv {

class OnEscapeRun : public Gtk::EventBox {
 public:
  explicit OnEscapeRun(std::function<bool()> onEscape);
  ~OnEscapeRun() override;

 protected:
  bool on_key_press_event(GdkEventKey* event) override;
  bool on_key_release_event(GdkEventKey* event) override;
  void on_map() override;
  bool on_focus(Gtk::DirectionType direction) override;
  void on_hierarchy_changed(Gtk::Widget* previousToplevel) override;

 private:
  std::function<bool()> on_escape_;
  // Escape is down: a further press without a release is a key repeat.
  bool escape_down_ = false;
  std::vector<sigc::connection> window_watches_;
};

}  // namespace qv
