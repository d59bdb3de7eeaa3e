// TrackerButtonBar: the manual timer's buttons under the title input.
// "Start tracking" starts a new private Epoch titled with the input's text,
// trimmed; "Stop tracking" stops every running Epoch. The toggle follows the
// store: it is re-read after each start and stop and on every new Epoch
// list. While its start or stop runs, and for the second click of a double
// click, it takes no press: a quick second press would stop (and so drop)
// the entry just started. "Add earlier activity" opens the task editor on a
// new Epoch.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "base/async/subscription.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/screens/tracker/tracker_action.h"
#include "quillvane/services/navigation/navigation_service.h"
#include "quillvane/widgets/inputs/repeat_press_filter.h"
#include "quillvane/widgets/inputs/text_controller.h"

namespace qv {

// Whether the store's current list holds a running Epoch; false once closed.
bool storeIsTracking(EpochsBloc& store);

// A new private running Epoch, as the manual timer starts it.
EpochEntity manualEpoch(std::string title, const Clock& clock);

class TrackerButtonBar : public Gtk::Box {
 public:
  TrackerButtonBar(std::shared_ptr<EpochsBloc> store, std::shared_ptr<TextController> title,
                   std::shared_ptr<NavigationService> navigation, std::shared_ptr<AppLogger> log,
                   const Clock& clock = SystemClock::instance());
  ~TrackerButtonBar() override;

  bool isTracking() const { return is_tracking_; }
  // A start or stop of the toggle has not finished yet.
  bool toggleInFlight() const { return toggle_in_flight_; }
  Gtk::Button& toggleButton() { return toggle_; }
  Gtk::Button& addEarlierButton() { return add_earlier_; }

 private:
  void checkTrackingStatus();
  void showToggle();
  void onToggle();
  void addEarlierActivity();

  std::shared_ptr<EpochsBloc> store_;
  std::shared_ptr<TextController> title_;
  std::shared_ptr<NavigationService> navigation_;
  std::shared_ptr<AppLogger> log_;
  const Clock& clock_;
  AliveFlag alive_ = std::make_shared<bool>(true);
  bool is_tracking_ = false;
  bool toggle_in_flight_ = false;

  Gtk::Button toggle_;
  RepeatPressFilter toggle_repeats_{toggle_};
  Gtk::Image toggle_icon_;
  Gtk::Button add_earlier_{"Add earlier activity"};
  Subscription epochs_subscription_;
};

}  // namespace qv
