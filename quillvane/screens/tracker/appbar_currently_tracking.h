// AppbarCurrentlyTracking: the tracker's app bar. While an Epoch runs it
// shows a stop button, the Epoch's title and its elapsed time, redrawn every
// second; otherwise the product's web address. It is also the tracker's
// minute beat: every 60th tick asks the Epoch store for a timer impulse, on
// which the Epoch list redraws running durations.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/subscription.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/screens/tracker/tracker_action.h"

namespace qv {

class AppbarCurrentlyTracking : public Gtk::Box {
 public:
  AppbarCurrentlyTracking(std::shared_ptr<EpochsBloc> epochs, std::shared_ptr<AppLogger> log, std::string webAddress,
                          const Clock& clock = SystemClock::instance());
  ~AppbarCurrentlyTracking() override;

  // One second of the tick timer.
  void tick() { advance(1); }
  // Seconds until the armed timer fires: 1 while an Epoch is shown, else the
  // rest of the minute up to the next beat.
  std::int64_t armedSeconds() const { return armed_seconds_; }

  const std::optional<EpochEntity>& shownEpoch() const { return shown_; }
  std::int64_t ticks() const { return ticks_; }
  Gtk::Button& stopButton() { return stop_; }
  Gtk::Label& titleLabel() { return title_; }
  Gtk::Label& elapsedLabel() { return elapsed_; }
  Gtk::Label& addressLabel() { return address_; }

 private:
  void onCurrentlyTracked(const EpochEntity& epoch);
  void onTimerEvent(const TimerEvents& event);
  void redraw();
  void stop();
  void advance(std::int64_t seconds);
  void armTicks();
  void followShown();

  std::shared_ptr<EpochsBloc> epochs_;
  std::shared_ptr<AppLogger> log_;
  const Clock& clock_;
  AliveFlag alive_ = std::make_shared<bool>(true);
  std::optional<EpochEntity> shown_;
  std::int64_t ticks_ = 0;
  std::int64_t armed_seconds_ = 0;
  gint64 armed_at_us_ = 0;
  bool armed_for_running_ = false;

  Gtk::Label address_;
  Gtk::Box running_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Button stop_;
  Gtk::Image stop_icon_;
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Label title_;
  Gtk::Label elapsed_;

  sigc::connection tick_timer_;
  Subscription currently_tracked_sub_;
  Subscription timer_subscription_;
};

}  // namespace qv
