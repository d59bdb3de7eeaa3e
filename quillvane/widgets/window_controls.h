// What the drawn window chrome asks of the window it sits in: interactive
// moves and edge resizes started from a pointer press, and the maximize,
// minimize and close requests. Requests are sent without waiting for the
// desktop. Closing goes the way of the title bar's close button, so with
// prevent-close on it only raises a close request.
#pragma once

#include <cstdint>

namespace Gtk {
class Widget;
}

namespace qv {

enum class WindowEdge { left, right, bottom, bottomLeft, bottomRight };

// The press a move or resize starts from, in root-window coordinates.
struct PointerPress {
  int button = 1;
  double rootX = 0;
  double rootY = 0;
  std::uint32_t time = 0;
};

class WindowControls {
 public:
  virtual ~WindowControls() = default;

  virtual void startMove(const PointerPress& press) = 0;
  virtual void startResize(WindowEdge edge, const PointerPress& press) = 0;
  virtual bool isMaximized() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void minimize() = 0;
  virtual void close() = 0;
};

// Acts on the toplevel GTK window that `anchor` is shown in, at the time of
// each request; does nothing while the anchor is in no window.
class ToplevelWindowControls final : public WindowControls {
 public:
  explicit ToplevelWindowControls(Gtk::Widget& anchor) : anchor_(anchor) {}

  void startMove(const PointerPress& press) override;
  void startResize(WindowEdge edge, const PointerPress& press) override;
  bool isMaximized() override;
  void maximize() override;
  void unmaximize() override;
  void minimize() override;
  void close() override;

 private:
  Gtk::Widget& anchor_;
};

}  // namespace qv
