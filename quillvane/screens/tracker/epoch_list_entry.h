// EpochListEntry: one Epoch in a day card. Left its title ("Untitled entry"
// when empty), time range and the Team and billing marks; then its duration
// and Start (ended) or Stop (running). A click elsewhere on the tile opens
// the Epoch. The second click of a double click does neither: after a Start
// the list is rebuilt under the pointer, and that click would open or stop
// whatever tile now lies there.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/async/clock.h"
#include "quillvane/screens/startup/stopwatch_logo.h"
#include "quillvane/screens/tracker/workspace_dot.h"
#include "quillvane/widgets/inputs/repeat_press_filter.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv {

struct EpochEntryActions {
  std::function<void(const schema::EpochEntity&)> start;
  std::function<void()> stop;
  std::function<void(const schema::EpochEntity&)> open;
};

class EpochListEntry : public Gtk::EventBox {
 public:
  EpochListEntry(schema::EpochEntity epoch, EpochEntryActions actions, const Clock& clock);

  // Running durations move on.
  void refresh();

  const schema::EpochEntity& epoch() const { return epoch_; }
  Gtk::Label& titleLabel() { return title_; }
  Gtk::Label& timeLabel() { return time_; }
  Gtk::Label& durationLabel() { return duration_; }
  Gtk::Button& actionButton() { return action_; }
  // The texts of the Team and billing pills, in order.
  std::vector<std::string> pillTexts() const;
  // The Team and billing pills, in order.
  const std::vector<Gtk::Widget*>& pills() const { return pills_; }

 protected:
  bool on_button_press_event(GdkEventButton* event) override;
  bool on_button_release_event(GdkEventButton* event) override;
  bool on_enter_notify_event(GdkEventCrossing* event) override;
  bool on_leave_notify_event(GdkEventCrossing* event) override;

 private:
  void addPill(const std::string& text, Gtk::Widget* leading);

  schema::EpochEntity epoch_;
  EpochEntryActions actions_;
  const Clock& clock_;

  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Box summary_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Box title_row_{Gtk::ORIENTATION_HORIZONTAL, 4};
  std::unique_ptr<StopwatchLogo> running_logo_;
  Gtk::Label title_;
  Gtk::FlowBox meta_;
  Gtk::Label time_;
  std::vector<std::string> pill_texts_;
  std::vector<Gtk::Widget*> pills_;
  Gtk::Label duration_;
  Gtk::Button action_;
  Gtk::Image action_icon_;
  RepeatPressFilter action_repeats_{action_};
  // A single press of the first button landed on the tile itself.
  bool pressed_ = false;
};

}  // namespace qv
