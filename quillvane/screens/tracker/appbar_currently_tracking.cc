#include "quillvane/screens/tracker/appbar_currently_tracking.h"

#include <utility>

#include "quillvane/services/epochs/epoch_entity_rules.h"
#include "quillvane/utils/time_utils.h"

namespace qv {

namespace {

Task<void> stopThenUpdate(std::shared_ptr<EpochsBloc> epochs) {
  co_await epochs->stopTracking();
  epochs->update();
}

}  // namespace

std::string appBarAddressText(std::string_view webAddress) {
  const std::string_view host = webAddress.substr(0, webAddress.find_first_of("/:?#"));
  const bool placeholder = host.empty() || host == "invalid" || host.ends_with(".invalid");
  return placeholder ? std::string("Quillvane") : std::string(webAddress);
}

AppbarCurrentlyTracking::AppbarCurrentlyTracking(std::shared_ptr<EpochsBloc> epochs, std::shared_ptr<AppLogger> log,
                                                 std::string webAddress, const Clock& clock)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0), epochs_(std::move(epochs)), log_(std::move(log)), clock_(clock) {
  set_name("tracker-app-bar");
  set_hexpand(true);
  set_valign(Gtk::ALIGN_CENTER);
  address_.set_text(appBarAddressText(webAddress));
  address_.set_xalign(0);
  address_.get_style_context()->add_class("qv-body-secondary");
  pack_start(address_, true, true);

  stop_icon_.set_from_icon_name("media-playback-stop-symbolic", Gtk::ICON_SIZE_BUTTON);
  stop_.set_image(stop_icon_);
  stop_.set_relief(Gtk::RELIEF_NONE);
  stop_.set_tooltip_text("Stop tracking");
  stop_.set_name("tracker-app-bar-stop");
  auto accent = Gtk::CssProvider::create();
  accent->load_from_data("#tracker-app-bar-stop image { color: #d32f2f; }");
  stop_.get_style_context()->add_provider(accent, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  stop_icon_.get_style_context()->add_provider(accent, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  stop_.signal_clicked().connect([this] { stop(); });
  title_.set_xalign(0);
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  title_.get_style_context()->add_class("qv-body");
  elapsed_.set_xalign(0);
  elapsed_.get_style_context()->add_class("qv-muted");
  Pango::AttrList monospace;
  auto family = Pango::Attribute::create_attr_family("monospace");
  monospace.insert(family);
  elapsed_.set_attributes(monospace);
  texts_.pack_start(title_, false, false);
  texts_.pack_start(elapsed_, false, false);
  running_.pack_start(stop_, false, false);
  running_.pack_start(texts_, true, true);
  pack_start(running_, true, true);
  // Only redraw() decides which of the two shows.
  stop_.show_all();
  texts_.show_all();
  running_.set_no_show_all(true);
  address_.set_no_show_all(true);

  currently_tracked_sub_ = epochs_->currentlyTracked().listen([this](const EpochEntity& epoch) {
    onCurrentlyTracked(epoch);
  });
  timer_subscription_ = epochs_->timerPipe().listen([this](const TimerEvents& event) { onTimerEvent(event); });
  redraw();
}

AppbarCurrentlyTracking::~AppbarCurrentlyTracking() {
  *alive_ = false;
  tick_timer_.disconnect();
  currently_tracked_sub_ = Subscription();
  timer_subscription_ = Subscription();
}

// The tick runs only while an elapsed time is shown, so the idle program does
// not wake for the bar; the minute beat is the store's own. GLib fires all
// whole-second timers in one wake-up, the store's beat among them.
void AppbarCurrentlyTracking::followShown() {
  if (shown_.has_value() == tick_timer_.connected()) return;
  tick_timer_.disconnect();
  if (!shown_) return;
  tick_timer_ = Glib::signal_timeout().connect_seconds(
      [this] {
        tick();
        return true;
      },
      1);
}

void AppbarCurrentlyTracking::onCurrentlyTracked(const EpochEntity& epoch) {
  if (epochs::isEmpty(epoch)) {
    shown_.reset();
  } else {
    shown_ = epoch;
  }
  redraw();
}

void AppbarCurrentlyTracking::onTimerEvent(const TimerEvents& event) {
  if (event.kind == TimerEventsEnum::stop) {
    // The store may publish the new running Epoch before the stop of the
    // one before it: what it holds as current now decides.
    const auto& current = epochs_->currentlyTracked();
    if (current.hasValue() && !epochs::isEmpty(current.value()) && !current.value().end) {
      shown_ = current.value();
    } else {
      shown_.reset();
    }
    redraw();
  } else if (event.kind == TimerEventsEnum::delete_ && shown_ && event.epoch && event.epoch->id == shown_->id) {
    shown_.reset();
    redraw();
  }
}

void AppbarCurrentlyTracking::redraw() {
  followShown();
  if (!shown_) {
    running_.hide();
    address_.show();
    return;
  }
  title_.set_text(shown_->title);
  std::optional<DateTime> end;
  if (shown_->end) end = DateTime::local(*shown_->end);
  elapsed_.set_text(TimeUtils::durationFormatted(DateTime::local(shown_->start), end, true, clock_));
  address_.hide();
  running_.show();
}

void AppbarCurrentlyTracking::stop() {
  runTrackerAction(stopThenUpdate(epochs_), log_, alive_, *this,
                   {"Stopping tracking", "Could not stop tracking. Try again."});
}

}  // namespace qv
