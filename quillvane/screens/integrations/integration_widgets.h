// Small pieces the integrations page's sections share: collapsible rows,
// labels in the page's text styles, and running a controller's command so
// that the controller outlives it.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>

#include "base/async/detach.h"
#include "base/async/task.h"
#include "quillvane/utils/unhandled_error.h"

namespace qv::integrations {

// Starts `task`; `owner` lives until it ends, so a page closed meanwhile
// leaves nothing dangling.
template <class Owner>
void runKeeping(std::shared_ptr<Owner> owner, Task<void> task) {
  Task<void> keeping = [](std::shared_ptr<Owner>, Task<void> work) -> Task<void> {
    co_await std::move(work);
  }(std::move(owner), std::move(task));
  detach(std::move(keeping), reportErrorsAs("Integrations"));
}

// The accessible name (and widget name) by which people's tools find it.
void nameWidget(Gtk::Widget& widget, const std::string& name);

Gtk::Label& textLabel(const std::string& text, const char* styleClass = "qv-body");
Gtk::Label& errorLabel(const std::string& text);
// A managed check button whose toggles reach `onChange` only from a person.
Gtk::CheckButton& checkRow(const std::string& label, bool active, std::function<void(bool)> onChange);

// A collapsible section: a header button (the title, its arrow and an
// optional tooltip while collapsed) and, while expanded, `body` below it.
// Pressing the header asks `onToggle` for the other state.
class CollapsibleSection : public Gtk::Box {
 public:
  CollapsibleSection(const std::string& title, bool expanded, std::function<void(bool)> onToggle,
                     const std::string& collapsedTooltip = "");
  Gtk::Box& header() { return header_; }
  Gtk::Box& body() { return body_; }
  Gtk::Button& toggle() { return toggle_; }
  // A second line under the title.
  void setSubtitle(const std::string& text);

 private:
  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Button toggle_;
  Gtk::Box toggle_content_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Image arrow_;
  Gtk::Box titles_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Label title_;
  Gtk::Label subtitle_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 4};
};

// Removes and frees every child of `box`.
void clearBox(Gtk::Box& box);

}  // namespace qv::integrations
