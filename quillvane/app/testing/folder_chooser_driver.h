// Picks a folder in the desktop's folder chooser that the driven bundle has
// open (GTK's own dialog: the bundle's environment keeps portals out), with
// the keyboard and the pointer as a person does.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quillvane/app/testing/bundle_driver.h"

namespace qv::test {

// The bundle's open folder chooser window, or null.
inline std::optional<Node> openFolderChooser(Accessibility& a11y) {
  for (const Node& window : a11y.windows()) {
    if (a11y.findIn(window, kFileChooser, [](const std::string&) { return true; })) return window;
  }
  return std::nullopt;
}

// The test's own end of the X clipboard: it holds `text` as a program the
// person copied a path from would, and answers the bundle's paste while a
// step waits (`serve`).
class ClipboardSource {
 public:
  explicit ClipboardSource(const std::string& text) {
    ready_ = gtk_init_check(nullptr, nullptr);
    if (ready_) gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), -1);
  }
  bool ready() const { return ready_; }
  void serve() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

 private:
  bool ready_ = false;
};

// Ctrl+L shows the chooser's location field, a click puts the caret there,
// the folder's absolute path with a closing "/" is pasted (typing it races
// the field's completion of names, which drops and adds characters) and
// Return accepts it; the accept button (`acceptName`) is clicked
// should the chooser only have moved into the folder. Done once the chooser
// has closed.
inline void chooseFolderInChooser(Accessibility& a11y, const std::filesystem::path& folder,
                                  const std::string& acceptName) {
  std::optional<Node> chooser;
  ASSERT_TRUE(step("the folder chooser opens", [&] { return (chooser = openFolderChooser(a11y)).has_value(); }))
      << a11y.describe();
  // A window manager gives a new modal dialog the keyboard; without one the
  // driver does, as it does for every window the bundle maps.
  X11Client& x11 = driverDisplay();
  bool handedOver = false;
  ASSERT_TRUE(step("the chooser's window takes the keyboard", [&] {
    const Window top = x11.topmostWindowOf(drivenBundle());
    if (top == None) return false;
    if (!handedOver && !x11.windowManagerRunning() && x11.keyboardTarget() != top) x11.focus(top);
    handedOver = true;
    return x11.processOf(x11.keyboardTarget()) == drivenBundle();
  }));
  // The chooser opens on its recent files, where a typed folder is not taken:
  // the sidebar's Home first, whose folder the path bar then shows.
  std::optional<Node> home = a11y.findIn(*chooser, kLabel, [](const std::string& text) { return text == "Home"; });
  ASSERT_TRUE(home) << "the chooser has no Home place in\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, *home));
  ASSERT_TRUE(step("Home shows its folder in the path bar", [&] {
    return a11y.findIn(*chooser, kToggleButton, [](const Node& node) { return node.checked; }).has_value();
  })) << a11y.describe();
  std::optional<Node> location;
  auto focusedField = [&] {
    location = a11y.findIn(*chooser, kText, [&](const Node& node) { return a11y.focused(node); });
    return location.has_value();
  };
  ASSERT_TRUE(runXdotool({"key", "ctrl+l"}));
  ASSERT_TRUE(step("Ctrl+L shows the chooser's location field with the keyboard focus", focusedField))
      << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(clickOn(a11y, *location));
  const std::string typed = folder.string() + "/";
  ClipboardSource clipboard(typed);
  ASSERT_TRUE(clipboard.ready()) << "no display for the clipboard";
  ASSERT_TRUE(runXdotool({"key", "ctrl+a", "BackSpace"}));
  ASSERT_TRUE(step("the location field empties", [&] { return focusedField() && a11y.textOf(*location).empty(); }));
  ASSERT_TRUE(runXdotool({"key", "ctrl+v"}));
  // The field completes a folder's only entry inline (also a hidden one),
  // selected after the caret: Delete drops it, as a person does. Two reads
  // in a row must agree, so a completion that comes late is seen.
  std::string shown;
  int agreeing = 0;
  ASSERT_TRUE(step("the location field holds the pasted path", [&] {
    clipboard.serve();
    if (!focusedField()) return false;
    shown = a11y.textOf(*location);
    if (shown.size() > typed.size() && shown.starts_with(typed)) runXdotool({"key", "Delete"});
    agreeing = shown == typed ? agreeing + 1 : 0;
    return agreeing >= 2;
  })) << "it holds \"" << shown << "\"";
  ASSERT_TRUE(runXdotool({"key", "Return"}));
  const std::string name = folder.filename().string();
  std::optional<Node> accept;
  ASSERT_TRUE(step("Return accepts the folder or moves the chooser into it", [&] {
    if (!openFolderChooser(a11y)) return true;
    const bool inside =
        a11y.findIn(*chooser, kToggleButton, [&](const Node& node) { return node.checked && node.name == name; })
            .has_value();
    if (inside) accept = a11y.findIn(*chooser, kPushButton, [&](const std::string& text) { return text == acceptName; });
    return inside && accept.has_value();
  })) << a11y.describe();
  if (accept) {
    ASSERT_NO_FATAL_FAILURE(clickOn(a11y, *accept));
  }
  ASSERT_TRUE(step("the folder chooser closes", [&] { return !openFolderChooser(a11y); })) << a11y.describe();
}

}  // namespace qv::test
