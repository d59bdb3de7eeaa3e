#include "quillvane/widgets/window_controls.h"

#include <gtkmm.h>

namespace qv {
namespace {

Gtk::Window* toplevelOf(Gtk::Widget& anchor) {
  Gtk::Widget* top = anchor.get_toplevel();
  if (top == nullptr || !top->get_is_toplevel()) return nullptr;
  return dynamic_cast<Gtk::Window*>(top);
}

Gdk::WindowEdge gdkEdge(WindowEdge edge) {
  switch (edge) {
    case WindowEdge::left:
      return Gdk::WINDOW_EDGE_WEST;
    case WindowEdge::right:
      return Gdk::WINDOW_EDGE_EAST;
    case WindowEdge::bottom:
      return Gdk::WINDOW_EDGE_SOUTH;
    case WindowEdge::bottomLeft:
      return Gdk::WINDOW_EDGE_SOUTH_WEST;
    case WindowEdge::bottomRight:
      return Gdk::WINDOW_EDGE_SOUTH_EAST;
  }
  return Gdk::WINDOW_EDGE_SOUTH_EAST;
}

}  // namespace

void ToplevelWindowControls::startMove(const PointerPress& press) {
  if (auto* window = toplevelOf(anchor_)) {
    window->begin_move_drag(press.button, static_cast<int>(press.rootX), static_cast<int>(press.rootY), press.time);
  }
}

void ToplevelWindowControls::startResize(WindowEdge edge, const PointerPress& press) {
  if (auto* window = toplevelOf(anchor_)) {
    window->begin_resize_drag(gdkEdge(edge), press.button, static_cast<int>(press.rootX),
                              static_cast<int>(press.rootY), press.time);
  }
}

bool ToplevelWindowControls::isMaximized() {
  auto* window = toplevelOf(anchor_);
  return window != nullptr && window->is_maximized();
}

void ToplevelWindowControls::maximize() {
  if (auto* window = toplevelOf(anchor_)) window->maximize();
}

void ToplevelWindowControls::unmaximize() {
  if (auto* window = toplevelOf(anchor_)) window->unmaximize();
}

void ToplevelWindowControls::minimize() {
  if (auto* window = toplevelOf(anchor_)) window->iconify();
}

void ToplevelWindowControls::close() {
  // The same path as a close from the desktop: the window manager plugin turns
  // it into a close request while prevent-close is on.
  if (auto* window = toplevelOf(anchor_)) window->close();
}

}  // namespace qv
