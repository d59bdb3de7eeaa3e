#include "quillvane/widgets/focus/on_escape_run.h"

namespace qv {

OnEscapeRun::OnEscapeRun(std::function<bool()> onEscape) : on_escape_(std::move(onEscape)) {
  set_visible_window(false);
  set_can_focus(true);
  add_events(Gdk::KEY_PRESS_MASK | Gdk::KEY_RELEASE_MASK);
  get_accessible()->set_name("OnEscapeRun");
}

OnEscapeRun::~OnEscapeRun() {
  for (auto& watch : window_watches_) watch.disconnect();
}

bool OnEscapeRun::on_key_press_event(GdkEventKey* event) {
  if (event->keyval == GDK_KEY_Escape) {
    if (escape_down_) return false;
    escape_down_ = true;
    // The action may remove this wrapper (leaving the page), so call a copy.
    std::function<bool()> action = on_escape_;
    return action && action();
  }
  return Gtk::EventBox::on_key_press_event(event);
}

bool OnEscapeRun::on_key_release_event(GdkEventKey* event) {
  if (event->keyval == GDK_KEY_Escape) escape_down_ = false;
  return Gtk::EventBox::on_key_release_event(event);
}

void OnEscapeRun::on_map() {
  Gtk::EventBox::on_map();
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (window != nullptr && window->get_focus() == nullptr) grab_focus();
}

// A focusable container takes the focus itself instead of its children
// whenever the traversal reaches it, so Tab would never get past it.
bool OnEscapeRun::on_focus(Gtk::DirectionType direction) {
  Gtk::Widget* child = get_child();
  if (child != nullptr && child->child_focus(direction)) return true;
  if (!get_can_focus() || has_focus()) return false;
  grab_focus();
  return true;
}

void OnEscapeRun::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  Gtk::EventBox::on_hierarchy_changed(previousToplevel);
  for (auto& watch : window_watches_) watch.disconnect();
  window_watches_.clear();
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (window == nullptr) return;
  // The release may go to another widget once the focus moved (often by the
  // action itself); a moved focus or a window without focus ends the press.
  window_watches_.push_back(window->signal_set_focus().connect([this](Gtk::Widget*) { escape_down_ = false; }));
  window_watches_.push_back(window->signal_focus_out_event().connect([this](GdkEventFocus*) {
    escape_down_ = false;
    return false;
  }));
}

}  // namespace qv
