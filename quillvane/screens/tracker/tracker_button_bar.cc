#include "quillvane/screens/tracker/tracker_button_bar.h"

#include <utility>

#include "quillvane/utils/unhandled_error.h"
#include "quillvane/screens/tracker/compact_button.h"

namespace qv {

namespace {

std::string trimmed(const std::string& text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// The toggle is freed and the status re-read after the action, also when
// it was refused: the failure is shown and the user may press again.
Task<void> thenCheck(Task<void> action, std::function<void()> check) {
  std::exception_ptr failure;
  try {
    co_await std::move(action);
  } catch (...) {
    failure = std::current_exception();
  }
  check();
  if (failure) std::rethrow_exception(failure);
}

Task<void> startEpoch(std::shared_ptr<EpochsBloc> store, EpochEntity epoch) { co_await store->startTracking(std::move(epoch)); }

Task<void> stopEpochs(std::shared_ptr<EpochsBloc> store) {
  co_await store->stopTracking();
  store->update();
}

}  // namespace

bool storeIsTracking(EpochsBloc& store) {
  if (store.isStopped()) return false;
  auto& epochs = store.epochs();
  if (!epochs.hasValue()) return false;
  for (const EpochEntity& epoch : epochs.value()) {
    if (!epoch.end) return true;
  }
  return false;
}

EpochEntity manualEpoch(std::string title, const Clock& clock) {
  EpochEntity epoch;
  epoch.start = clock.now();
  epoch.title = std::move(title);
  epoch.visibility = "private";
  return epoch;
}

TrackerButtonBar::TrackerButtonBar(std::shared_ptr<EpochsBloc> store, std::shared_ptr<TextController> title,
                                   std::shared_ptr<NavigationService> navigation, std::shared_ptr<AppLogger> log,
                                   const Clock& clock)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8),
      store_(std::move(store)),
      title_(std::move(title)),
      navigation_(std::move(navigation)),
      log_(std::move(log)),
      clock_(clock) {
  set_name("tracker-button-bar");
  toggle_.set_name("tracker-tracking-toggle");
  toggle_.set_image(toggle_icon_);
  toggle_.set_always_show_image(true);
  toggle_.get_style_context()->add_class("qv-filled");
  toggle_.signal_clicked().connect([this] { onToggle(); });
  add_earlier_.set_name("tracker-add-earlier-activity");
  add_earlier_.get_style_context()->add_class("qv-outlined");
  add_earlier_.signal_clicked().connect([this] { addEarlierActivity(); });
  // A click leaves the keys where they were, in the title most of the time,
  // so the next title is typed without a click and Space never reaches the
  // toggle by surprise.
  toggle_.set_focus_on_click(false);
  add_earlier_.set_focus_on_click(false);
  useCompactSides(toggle_);
  useCompactSides(add_earlier_);
  pack_start(toggle_, true, true);
  pack_start(add_earlier_, true, true);
  set_margin_top(6);
  set_margin_bottom(6);
  showToggle();
  show_all();
  checkTrackingStatus();
  epochs_subscription_ = store_->epochs().listen([this](const std::vector<EpochEntity>&) { checkTrackingStatus(); });
}

TrackerButtonBar::~TrackerButtonBar() {
  *alive_ = false;
  epochs_subscription_ = Subscription();
}

void TrackerButtonBar::checkTrackingStatus() {
  is_tracking_ = storeIsTracking(*store_);
  showToggle();
}

void TrackerButtonBar::showToggle() {
  toggle_.set_label(is_tracking_ ? "Stop tracking" : "Start tracking");
  toggle_icon_.set_from_icon_name(is_tracking_ ? "media-playback-stop-symbolic" : "media-playback-start-symbolic",
                                  Gtk::ICON_SIZE_BUTTON);
}

void TrackerButtonBar::onToggle() {
  if (toggle_in_flight_ || toggle_repeats_.isRepeat()) return;
  toggle_in_flight_ = true;
  AliveFlag alive = alive_;
  std::function<void()> check = [this, alive] {
    if (!*alive) return;
    toggle_in_flight_ = false;
    checkTrackingStatus();
  };
  if (is_tracking_) {
    runTrackerAction(thenCheck(stopEpochs(store_), std::move(check)), log_, alive_, *this,
                     {"Stopping tracking", "Could not stop tracking. Try again."});
  } else {
    runTrackerAction(thenCheck(startEpoch(store_, manualEpoch(trimmed(title_->text()), clock_)), std::move(check)), log_,
                     alive_, *this, {"Starting tracking", "Could not start tracking. Try again."});
  }
}

void TrackerButtonBar::addEarlierActivity() {
  EpochEntity epoch = manualEpoch("Undefined", clock_);
  try {
    Task<std::any> shown = navigation_->navigateTo("/taskEditor", std::move(epoch));
    (void)shown;
  } catch (...) {
    reportTrackerFailure(log_, alive_, *this, {"Opening the task editor", "Could not open the task editor. Try again."},
                         std::current_exception());
  }
}

}  // namespace qv
