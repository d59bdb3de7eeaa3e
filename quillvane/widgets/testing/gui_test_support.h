// Helpers for the UI kit's and the screens' tests under Xvfb: GTK set-up,
// turning the loop until something happened, synthesized key and pointer
// events, and rendering a widget into a PNG.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "testing/test_paths.h"

namespace qv::testing {

// Once per test program: GTK on the test display, animations off so a
// revealed or resized widget is drawn in its final state at once.
inline void initGtkForTests() {
  static bool ready = [] {
    if (!gtk_init_check(nullptr, nullptr)) return false;
    Gtk::Main::init_gtkmm_internals();
    if (auto settings = Gtk::Settings::get_default()) settings->property_gtk_enable_animations() = false;
    return true;
  }();
  ASSERT_TRUE(ready) << "no display";
}

inline void pumpEvents() {
  for (int turn = 0; turn < 10000 && g_main_context_pending(nullptr); ++turn) g_main_context_iteration(nullptr, false);
}

// Turns the loop until `done` holds; false when it never did within `limit`
// of wall-clock time (the display's answers take what they take, and a
// sanitized build on a loaded machine takes long).
inline bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, false);
  }
  return true;
}

// A window of the application's size, shown and mapped.
class TestWindow : public Gtk::Window {
 public:
  TestWindow() {
    set_default_size(396, 720);
    set_decorated(false);
  }
  void showAndWait() {
    show_all();
    ASSERT_TRUE(runUntil([this] { return get_mapped(); }));
    pumpEvents();
  }
};

inline guint16 keycodeOf(guint keyval) {
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  guint16 code = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys,
                                        &count) &&
      count > 0) {
    code = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  return code;
}

// A key press or release as the display would deliver it to `window`.
inline void sendKey(Gtk::Window& window, guint keyval, bool press, guint state = 0) {
  GdkEvent* event = gdk_event_new(press ? GDK_KEY_PRESS : GDK_KEY_RELEASE);
  event->key.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  event->key.state = state;
  event->key.hardware_keycode = keycodeOf(keyval);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

inline void tapKey(Gtk::Window& window, guint keyval, guint state = 0) {
  sendKey(window, keyval, true, state);
  sendKey(window, keyval, false, state);
}

// Gives `window` the keyboard focus, as the desktop would.
inline void giveKeyboardFocus(Gtk::Window& window) {
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
  event->focus_change.send_event = TRUE;
  event->focus_change.in = TRUE;
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// Types `text` (ASCII letters and blanks) key by key into whatever holds the focus.
inline void typeText(Gtk::Window& window, const std::string& text) {
  for (char c : text) tapKey(window, c == ' ' ? GDK_KEY_space : gdk_unicode_to_keyval(static_cast<guint32>(c)));
}

// The GdkWindow that events for `widget` arrive on: its own, or the
// input-only window a windowless event box keeps, or the parent's.
inline GdkWindow* eventWindowOf(Gtk::Widget& widget, bool& ownWindow) {
  GdkWindow* parent = widget.get_window()->gobj();
  ownWindow = widget.get_has_window();
  if (ownWindow) return parent;
  for (GList* child = gdk_window_peek_children(parent); child != nullptr; child = child->next) {
    gpointer owner = nullptr;
    gdk_window_get_user_data(GDK_WINDOW(child->data), &owner);
    if (owner == widget.gobj() && gdk_window_is_input_only(GDK_WINDOW(child->data))) {
      ownWindow = true;
      return GDK_WINDOW(child->data);
    }
  }
  return parent;
}

// A pointer event on `widget` at (x, y) of its allocation.
inline void sendPointer(Gtk::Widget& widget, GdkEventType type, double x, double y, guint button = 1,
                        guint state = 0) {
  bool ownWindow = false;
  GdkWindow* target = eventWindowOf(widget, ownWindow);
  Gtk::Allocation allocation = widget.get_allocation();
  double eventX = x + (ownWindow ? 0 : allocation.get_x());
  double eventY = y + (ownWindow ? 0 : allocation.get_y());
  int originX = 0;
  int originY = 0;
  gdk_window_get_origin(target, &originX, &originY);

  GdkEvent* event = gdk_event_new(type);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  gdk_event_set_device(event, gdk_seat_get_pointer(seat));
  switch (type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
      event->button.window = GDK_WINDOW(g_object_ref(target));
      event->button.send_event = TRUE;
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = eventX;
      event->button.y = eventY;
      event->button.x_root = originX + eventX;
      event->button.y_root = originY + eventY;
      event->button.button = button;
      event->button.state = state;
      break;
    case GDK_MOTION_NOTIFY:
      event->motion.window = GDK_WINDOW(g_object_ref(target));
      event->motion.send_event = TRUE;
      event->motion.time = GDK_CURRENT_TIME;
      event->motion.x = eventX;
      event->motion.y = eventY;
      event->motion.x_root = originX + eventX;
      event->motion.y_root = originY + eventY;
      event->motion.state = state;
      break;
    case GDK_ENTER_NOTIFY:
    case GDK_LEAVE_NOTIFY:
      event->crossing.window = GDK_WINDOW(g_object_ref(target));
      event->crossing.send_event = TRUE;
      event->crossing.time = GDK_CURRENT_TIME;
      event->crossing.x = eventX;
      event->crossing.y = eventY;
      event->crossing.x_root = originX + eventX;
      event->crossing.y_root = originY + eventY;
      event->crossing.mode = GDK_CROSSING_NORMAL;
      event->crossing.detail = GDK_NOTIFY_ANCESTOR;
      break;
    default:
      break;
  }
  gtk_main_do_event(event);
  gdk_event_free(event);
}

// Lets the widget's window paint `count` more frames, so styles and layout
// that changed are applied.
inline void waitForFrames(Gtk::Widget& widget, int count = 2) {
  auto clock = widget.get_frame_clock();
  if (!clock) {
    pumpEvents();
    return;
  }
  gint64 until = clock->get_frame_counter() + count;
  widget.get_toplevel()->queue_draw();
  runUntil([&] {
    widget.get_toplevel()->queue_draw();
    return clock->get_frame_counter() >= until;
  }, std::chrono::seconds(2));
}

// The widget as drawn after its pending style and layout changes.
inline Cairo::RefPtr<Cairo::ImageSurface> renderWidget(Gtk::Widget& widget) {
  waitForFrames(widget);
  if (auto* top = dynamic_cast<Gtk::Container*>(widget.get_toplevel())) top->check_resize();
  Gtk::Allocation allocation = widget.get_allocation();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, allocation.get_width(), allocation.get_height());
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(widget.gobj(), cr->cobj());
  surface->flush();
  return surface;
}

// The window as drawn with `dialog` over its middle behind a dimmed scrim,
// as a window manager places a modal dialog; the window alone without one.
inline Cairo::RefPtr<Cairo::ImageSurface> renderWithDialog(Gtk::Widget& window, Gtk::Widget* dialog) {
  auto surface = renderWidget(window);
  if (dialog == nullptr) return surface;
  auto shot = renderWidget(*dialog);
  auto cr = Cairo::Context::create(surface);
  cr->set_source_rgba(0, 0, 0, 0.32);
  cr->paint();
  cr->set_source(shot, (surface->get_width() - shot->get_width()) / 2.0,
                 (surface->get_height() - shot->get_height()) / 2.0);
  cr->paint();
  surface->flush();
  return surface;
}

// The colour of one pixel of a rendered surface, as 0xAARRGGBB.
inline guint32 pixelAt(const Cairo::RefPtr<Cairo::ImageSurface>& surface, int x, int y) {
  const unsigned char* row = surface->get_data() + y * surface->get_stride();
  return reinterpret_cast<const guint32*>(row)[x];
}

inline std::filesystem::path screenshotDirectory() {
  std::filesystem::path directory = qv::testing::buildDirectory() / "screenshots";
  std::filesystem::create_directories(directory);
  return directory;
}

}  // namespace qv::testing
