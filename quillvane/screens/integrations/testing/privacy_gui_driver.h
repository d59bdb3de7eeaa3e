// Test-only: a person's hands on the privacy screens under Xvfb: pointer
// clicks on widgets, picking from a drop-down's menu with the keyboard,
// typing into a field that was clicked, and finding widgets by their keys.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <functional>
#include <string>

#include "quillvane/screens/integrations/autotracking_privacy_rule_dialog.h"
#include "quillvane/screens/integrations/privacy_dropdown.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv::autotracking::test {

inline Gtk::Widget* findNamed(Gtk::Widget& root, const std::string& name) {
  if (root.get_name() == name) return &root;
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    for (Gtk::Widget* child : container->get_children()) {
      if (Gtk::Widget* found = findNamed(*child, name)) return found;
    }
  }
  return nullptr;
}

template <class W>
W& named(Gtk::Widget& root, const std::string& name) {
  auto* widget = dynamic_cast<W*>(findNamed(root, name));
  if (widget == nullptr) throw std::runtime_error("no widget " + name);
  return *widget;
}

// A press and release of the first button in the middle of `widget`.
inline void click(Gtk::Widget& widget) {
  const double x = widget.get_allocated_width() / 2.0;
  const double y = widget.get_allocated_height() / 2.0;
  qv::testing::sendPointer(widget, GDK_BUTTON_PRESS, x, y);
  qv::testing::sendPointer(widget, GDK_BUTTON_RELEASE, x, y);
  qv::testing::pumpEvents();
}

// Clicks the widget of `root` with the key once the screen has drawn its
// latest rows (a row drawn again a moment ago gets its place at the next
// frame, and the widget is looked up only then).
inline void clickNamed(Gtk::Widget& root, const std::string& name) {
  qv::testing::waitForFrames(root, 2);
  qv::testing::pumpEvents();
  Gtk::Widget* widget = findNamed(root, name);
  ASSERT_NE(widget, nullptr) << name;
  click(*widget);
}

// Opens the drop-down with the pointer and picks item `index` with the arrow
// keys and Return, as a person does in a menu.
inline void choose(Gtk::Window& window, PrivacyDropdown& dropdown, std::size_t index) {
  click(dropdown.button());
  ASSERT_TRUE(qv::testing::runUntil([&] { return dropdown.menu().get_mapped(); })) << "the menu opens";
  for (std::size_t i = 0; i <= index; ++i) qv::testing::tapKey(window, GDK_KEY_Down);
  qv::testing::tapKey(window, GDK_KEY_Return);
  ASSERT_TRUE(qv::testing::runUntil([&] { return !dropdown.menu().get_mapped(); })) << "the menu closes";
  qv::testing::pumpEvents();
}

// Clicks into the field, selects what it holds and types `text` over it.
inline void typeInto(Gtk::Window& window, Gtk::Entry& entry, const std::string& text) {
  click(entry);
  ASSERT_TRUE(entry.has_focus()) << entry.get_name() << " takes the focus when clicked";
  qv::testing::tapKey(window, GDK_KEY_a, GDK_CONTROL_MASK);
  if (text.empty()) {
    qv::testing::tapKey(window, GDK_KEY_BackSpace);
  } else {
    qv::testing::typeText(window, text);
  }
  qv::testing::pumpEvents();
}

// The rule dialog that is open, or null.
inline AutotrackingPrivacyRuleDialog* openRuleDialog() {
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    if (auto* dialog = dynamic_cast<AutotrackingPrivacyRuleDialog*>(window)) {
      if (dialog->get_visible()) return dialog;
    }
  }
  return nullptr;
}

inline AutotrackingPrivacyRuleDialog& waitForRuleDialog() {
  AutotrackingPrivacyRuleDialog* dialog = nullptr;
  const bool shown = qv::testing::runUntil([&] {
    dialog = openRuleDialog();
    return dialog != nullptr && dialog->get_mapped();
  });
  if (!shown) throw std::runtime_error("the rule dialog never opened");
  qv::testing::giveKeyboardFocus(*dialog);
  qv::testing::pumpEvents();
  return *dialog;
}

}  // namespace qv::autotracking::test
