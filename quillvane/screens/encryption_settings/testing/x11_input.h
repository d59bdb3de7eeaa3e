// A person's pointer and keyboard on the real X display (xdotool), for the
// data access dialogs' tests: each action waits until it can reach its
// widget and the test reads its effect back before the next one.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv::encryption_settings::test {

inline bool xdotool(const std::string& arguments) { return std::system(("xdotool " + arguments).c_str()) == 0; }

inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::pair<int, int> centreOf(Gtk::Widget& widget) {
  int originX = 0;
  int originY = 0;
  Gtk::Widget* top = widget.get_toplevel();
  gdk_window_get_origin(top->get_window()->gobj(), &originX, &originY);
  int x = 0;
  int y = 0;
  widget.translate_coordinates(*top, widget.get_allocated_width() / 2, widget.get_allocated_height() / 2, x, y);
  return {originX + x, originY + y};
}

inline std::optional<std::pair<int, int>> pointerLocation() {
  FILE* pipe = popen("xdotool getmouselocation --shell", "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char chunk[256];
  for (std::size_t count; (count = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, count);
  if (pclose(pipe) != 0) return std::nullopt;
  auto value = [&](const std::string& key) {
    const std::size_t at = text.find(key + "=");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + key.size() + 1);
  };
  return std::pair{value("X"), value("Y")};
}

// A press and release of the first button over `widget`.
inline void click(Gtk::Widget& widget) {
  ASSERT_TRUE(testing::runUntil([&] { return widget.get_mapped() && widget.get_allocated_width() > 1; }));
  // A window that grew (a notice appeared) is drawn at its new size first.
  testing::waitForFrames(widget, 2);
  testing::pumpEvents();
  const auto [x, y] = centreOf(widget);
  // xdotool waits for a motion, which never comes when the pointer is there
  // already; and a button that was insensitive under the pointer needs the
  // pointer to enter it again. Either way it leaves the widget first.
  if (const auto at = pointerLocation()) {
    const int halfWidth = widget.get_allocated_width() / 2;
    const int halfHeight = widget.get_allocated_height() / 2;
    if (std::abs(at->first - x) <= halfWidth && std::abs(at->second - y) <= halfHeight) {
      ASSERT_TRUE(xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y + halfHeight + 8)));
      testing::pumpEvents();
    }
  }
  ASSERT_TRUE(xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y)));
  testing::pumpEvents();
  ASSERT_TRUE(xdotool("click 1"));
  testing::pumpEvents();
}

// Clicks into `entry`, selects what it holds and types `text` over it.
inline void typeInto(Gtk::Entry& entry, const std::string& text) {
  click(entry);
  // A window that just came up may take the first click as its activation.
  if (!testing::runUntil([&] { return entry.has_focus(); }, std::chrono::seconds(2))) click(entry);
  ASSERT_TRUE(testing::runUntil([&] { return entry.has_focus(); })) << "the click gave the field the keyboard";
  if (!entry.get_text().empty()) {
    ASSERT_TRUE(xdotool("key ctrl+a BackSpace"));
    ASSERT_TRUE(testing::runUntil([&] { return entry.get_text().empty(); }));
  }
  ASSERT_TRUE(xdotool("type --delay 2 " + quoted(text)));
  ASSERT_TRUE(testing::runUntil([&] { return entry.get_text() == text; }))
      << "field holds \"" << std::string(entry.get_text()) << "\"";
}

inline void press(const std::string& key) { ASSERT_TRUE(xdotool("key " + key)); }

}  // namespace qv::encryption_settings::test
