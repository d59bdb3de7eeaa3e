// AppbarCurrentlyTracking: the tracker's app bar. While an Epoch runs it
// shows a stop button, the Epoch's title and its elapsed time, redrawn every
// second; otherwise the product's web address, with no timer running. The
// minute beat on which the Epoch list redraws running durations is the Epoch
// store's.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/clock.h"
#include "base/async/subscription.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/screens/tracker/tracker_action.h"

namespace qv {

// What the idle bar shows for the configured web address: the address, or
// the product's name while none is configured or it names a placeholder
// host (one under the reserved ".invalid").
std::string appBarAddressText(std::string_view webAddress);

class AppbarCurrentlyTracking : public Gtk::Box {
 public:
  AppbarCurrentlyTracking(std::shared_ptr<EpochsBloc> epochs, std::shared_ptr<AppLogger> log, std::string webAddress,
                          const Clock& clock = SystemClock::instance());
  ~AppbarCurrentlyTracking() override;

  // One second of the tick timer.
  void tick() { redraw(); }
  // Whether the one-second tick is armed: only while an Epoch is shown.
  bool ticking() const { return tick_timer_.connected(); }

  const std::optional<EpochEntity>& shownEpoch() const { return shown_; }
  Gtk::Button& stopButton() { return stop_; }
  Gtk::Label& titleLabel() { return title_; }
  Gtk::Label& elapsedLabel() { return elapsed_; }
  Gtk::Label& addressLabel() { return address_; }

 private:
  void onCurrentlyTracked(const EpochEntity& epoch);
  void onTimerEvent(const TimerEvents& event);
  void redraw();
  void stop();
  void followShown();

  std::shared_ptr<EpochsBloc> epochs_;
  std::shared_ptr<AppLogger> log_;
  const Clock& clock_;
  AliveFlag alive_ = std::make_shared<bool>(true);
  std::optional<EpochEntity> shown_;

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
