#include "quillvane/screens/tracker/tracker_button_bar.h"

#include <utility>

#include "quillvane/app/unhandled_error.h"

namespace qv {

namespace {

std::string trimmed(const std::string& text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

Task<void> startThenCheck(std::shared_ptr<EpochsBloc> store, EpochEntity epoch, std::function<void()> check) {
  co_await store->startTracking(std::move(epoch));
  check();
}

Task<void> stopThenCheck(std::shared_ptr<EpochsBloc> store, std::function<void()> check) {
  co_await store->stopTracking();
  store->update();
  check();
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
  AliveFlag alive = alive_;
  std::function<void()> check = [this, alive] {
    if (*alive) checkTrackingStatus();
  };
  if (is_tracking_) {
    runTrackerAction(stopThenCheck(store_, std::move(check)), log_, alive_, *this,
                     {"Stopping tracking", "Could not stop tracking. Try again."});
  } else {
    runTrackerAction(startThenCheck(store_, manualEpoch(trimmed(title_->text()), clock_), std::move(check)), log_,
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
