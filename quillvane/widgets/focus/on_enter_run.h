// Runs an action on the main Enter key while the focus is below it, before the
// focused field sees the key, so Enter alone submits and Shift+Enter still
// reaches a multi-line field as a line break (unless ignoreShift, which runs
// the action with or without Shift). When canRun says false the key goes on
// to the field. Nested wrappers are asked from the innermost outwards.
#pragma once

#include <gtkmm.h>

#include <functional>

namespace qv {

class OnEnterRun : public Gtk::EventBox {
 public:
  struct Options {
    bool ignoreShift = false;
    // Absent: Enter always runs the action.
    std::function<bool()> canRun;
  };

  OnEnterRun(std::function<void()> onEnter, Options options);
  explicit OnEnterRun(std::function<void()> onEnter) : OnEnterRun(std::move(onEnter), Options{}) {}
  ~OnEnterRun() override;

  bool shiftHeld() const { return shift_held_; }

  // Called by the window's key dispatch: true when the key is handled.
  bool handleKeyPress(const GdkEventKey& event);
  void handleKeyRelease(const GdkEventKey& event);
  void releaseShift() { shift_held_ = false; }

 protected:
  void on_hierarchy_changed(Gtk::Widget* previousToplevel) override;

 private:
  std::function<void()> on_enter_;
  Options options_;
  bool shift_held_ = false;
  Gtk::Window* window_ = nullptr;
};

}  // namespace qv
