// The caption buttons of the drawn title bar: minimize, maximize or restore,
// and close, each 30 x 30 px, coloured by pointer state and drawn with
// Cairo. A tap runs its action only after the button was drawn unpressed.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>

#include "quillvane/widgets/window_buttons/window_button_colors.h"
#include "quillvane/widgets/window_buttons/window_buttons_state.h"

namespace qv {

enum class WindowButtonIcon { minimize, maximize, restore, close };

// A 1-px stroke in `color` without anti-aliasing: the pen of the drawn icons.
void getPaint(const Cairo::RefPtr<Cairo::Context>& cr, Rgba color);
// Draws the icon centred in a button of the given size.
void paintWindowButtonIcon(const Cairo::RefPtr<Cairo::Context>& cr, WindowButtonIcon icon, Rgba color, int width,
                           int height);

class WindowButton : public Gtk::DrawingArea {
 public:
  static constexpr int kSize = 30;

  WindowButton(const WindowButtonColors& colors, WindowButtonIcon icon, std::function<void()> onPressed);
  ~WindowButton() override { after_paint_.disconnect(); }

  WindowButtonIcon icon() const { return icon_; }
  void setIcon(WindowButtonIcon icon);
  const MouseState& mouseState() const { return tracker_.state(); }
  Rgba backgroundColor() const { return getBackgroundColor(colors_, mouseState()); }
  Rgba iconColor() const { return getIconColor(colors_, mouseState()); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool on_enter_notify_event(GdkEventCrossing* event) override;
  bool on_leave_notify_event(GdkEventCrossing* event) override;
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_button_release_event(GdkEventButton* event) override;

 private:
  void runAfterNextFrame();

  WindowButtonColors colors_;
  WindowButtonIcon icon_;
  std::function<void()> on_pressed_;
  MouseStateTracker tracker_;
  sigc::connection after_paint_;
};

class WindowButtons : public Gtk::Box {
 public:
  explicit WindowButtons(std::shared_ptr<WindowControls> controls);

  WindowButtonsState& state() { return state_; }
  WindowButton& minimizeButton() { return minimize_; }
  WindowButton& maximizeButton() { return maximize_; }
  WindowButton& closeButton() { return close_; }

 private:
  std::shared_ptr<WindowControls> controls_;
  WindowButtonsState state_;
  WindowButton minimize_;
  WindowButton maximize_;
  WindowButton close_;
};

}  // namespace qv
