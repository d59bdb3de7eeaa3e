// Screenshots of a widget as the app draws it: inside a themed frame of the
// window's width, saved into the build tree's screenshot folder.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <filesystem>
#include <string>

#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv::testing {

// Saves `widget` as <name>.png; the widget is back without a parent after.
inline void captureThemed(Gtk::Widget& widget, const std::string& name, ThemeMode mode) {
  MaterialTheme material;
  AppFrame frame("Quillvane", material.light(), material.dark(), mode);
  frame.add(widget);
  Gtk::OffscreenWindow window;
  window.set_size_request(396, -1);
  window.add(frame);
  window.show_all();
  ASSERT_TRUE(runUntil([&] { return widget.get_allocated_width() > 1; }));
  waitForFrames(widget, 4);
  Glib::RefPtr<Gdk::Pixbuf> pixels = window.get_pixbuf();
  ASSERT_TRUE(pixels);
  const std::filesystem::path file = screenshotDirectory() / (name + ".png");
  pixels->save(file.string(), "png");
  EXPECT_TRUE(std::filesystem::exists(file)) << file;
  frame.remove();
  window.remove();
}

}  // namespace qv::testing
