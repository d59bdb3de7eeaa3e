#include "quillvane/widgets/window_buttons/window_button_colors.h"

namespace qv {

const WindowButtonColors& buttonColors() {
  static const WindowButtonColors colors{kTransparent,
                                         Rgba::fromArgb(0xFFF6A00C),
                                         Rgba::fromArgb(0xFF805306),
                                         Rgba::fromArgb(0xFF805306),
                                         Rgba::fromArgb(0xFF805306),
                                         Rgba::fromArgb(0xFFFFD500)};
  return colors;
}

const WindowButtonColors& closeButtonColors() {
  static const WindowButtonColors colors{kTransparent,
                                         Rgba::fromArgb(0xFFD32F2F),
                                         Rgba::fromArgb(0xFFB71C1C),
                                         Rgba::fromArgb(0xFF805306),
                                         Rgba::fromArgb(0xFFFFFFFF),
                                         Rgba::fromArgb(0xFFF0F0F0)};
  return colors;
}

const WindowButtonColors& defaultButtonColors() {
  static const WindowButtonColors colors{kTransparent,
                                         Rgba::fromArgb(0xFF404040),
                                         Rgba::fromArgb(0xFF202020),
                                         Rgba::fromArgb(0xFF805306),
                                         Rgba::fromArgb(0xFFFFFFFF),
                                         Rgba::fromArgb(0xFFF0F0F0)};
  return colors;
}

std::string MouseState::toString() const {
  return std::string("isMouseDown: ") + (isMouseDown ? "true" : "false") +
         " - isMouseOver: " + (isMouseOver ? "true" : "false");
}

Rgba getBackgroundColor(const WindowButtonColors& colors, MouseState state) {
  if (state.isMouseDown) return colors.mouseDown;
  if (state.isMouseOver) return colors.mouseOver;
  return colors.normal;
}

Rgba getIconColor(const WindowButtonColors& colors, MouseState state) {
  if (state.isMouseDown) return colors.iconMouseDown;
  if (state.isMouseOver) return colors.iconMouseOver;
  return colors.iconNormal;
}

bool MouseStateTracker::released(bool insideButton) {
  if (!state_.isMouseDown) return false;
  if (!insideButton) {
    state_.isMouseDown = false;
    return false;
  }
  state_ = MouseState{};
  return true;
}

}  // namespace qv
