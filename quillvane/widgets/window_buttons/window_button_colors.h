// The caption buttons' colours per pointer state, and the pointer state a
// button tracks: hover while the pointer is over it, pressed from a press
// until the press completes or is cancelled.
#pragma once

#include <string>

#include "quillvane/theme/rgba.h"

namespace qv {

struct WindowButtonColors {
  Rgba normal = kTransparent;
  Rgba mouseOver;
  Rgba mouseDown;
  Rgba iconNormal;
  Rgba iconMouseOver;
  Rgba iconMouseDown = Rgba::fromArgb(0xFFF0F0F0);  // as the default set's
};

// Minimize, maximize and restore.
const WindowButtonColors& buttonColors();
const WindowButtonColors& closeButtonColors();
const WindowButtonColors& defaultButtonColors();

struct MouseState {
  bool isMouseOver = false;
  bool isMouseDown = false;

  // "isMouseDown: <bool> - isMouseOver: <bool>"
  std::string toString() const;
  bool operator==(const MouseState&) const = default;
};

Rgba getBackgroundColor(const WindowButtonColors& colors, MouseState state);
Rgba getIconColor(const WindowButtonColors& colors, MouseState state);

// The pointer events of one button and what they do to its state. A press
// that completes on the button clears both flags and asks for the action; one
// released elsewhere is cancelled.
class MouseStateTracker {
 public:
  const MouseState& state() const { return state_; }

  void pointerEntered() { state_.isMouseOver = true; }
  void pointerLeft() { state_.isMouseOver = false; }
  void pressed() { state_.isMouseDown = true; }
  // True when the release completes a tap, so the action should run.
  bool released(bool insideButton);

 private:
  MouseState state_;
};

}  // namespace qv
