#include "quillvane/screens/tracker/live_capture_widgets.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>

#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"

namespace qv {

namespace {

constexpr double kGlowOpacity = 0.35;
constexpr double kGlowWidth = 4;
constexpr double kGlowSigma = 3;
constexpr double kRunnerLength = 28;

void setSource(const Cairo::RefPtr<Cairo::Context>& cr, Rgba colour, double opacity) {
  cr->set_source_rgba(colour.redFraction(), colour.greenFraction(), colour.blueFraction(),
                      colour.alphaFraction() * opacity);
}

// A stroke of kGlowWidth blurred with a normal blur of kGlowSigma, across
// the line: the box convolved with the Gaussian, drawn as a gradient.
void paintGlow(const Cairo::RefPtr<Cairo::Context>& cr, double width, double y, Rgba colour) {
  const double reach = kGlowWidth / 2 + 3 * kGlowSigma;
  auto gradient = Cairo::LinearGradient::create(0, y - reach, 0, y + reach);
  const int steps = static_cast<int>(2 * reach);
  for (int i = 0; i <= steps; ++i) {
    const double d = -reach + 2 * reach * i / steps;
    const double scale = kGlowSigma * std::sqrt(2.0);
    const double coverage = 0.5 * (std::erf((d + kGlowWidth / 2) / scale) - std::erf((d - kGlowWidth / 2) / scale));
    gradient->add_color_stop_rgba(static_cast<double>(i) / steps, colour.redFraction(), colour.greenFraction(),
                                  colour.blueFraction(), colour.alphaFraction() * kGlowOpacity * coverage);
  }
  cr->set_source(gradient);
  cr->rectangle(0, y - reach, width, 2 * reach);
  cr->fill();
}

}  // namespace

TimelineAxisGeometry TimelineAxisGeometry::linear(Instant start, Instant end, double height) {
  const double span = static_cast<double>((end - start).count());
  return TimelineAxisGeometry{start, end, [start, span, height](Instant at) {
                                return span <= 0 ? 0.0 : static_cast<double>((at - start).count()) / span * height;
                              }};
}

CaptureLightLine::CaptureLightLine(bool active) : active_(active) {
  set_name("capture-light-line");
  set_size_request(-1, kHeight);
  if (auto accessible = get_accessible()) accessible->set_name("Current time");
  if (Glib::RefPtr<Gtk::Settings> settings = Gtk::Settings::get_default()) {
    motion_watch_ = settings->property_gtk_enable_animations().signal_changed().connect([this] {
      readMotionSetting();
      updateAnimation();
    });
  }
  readMotionSetting();
}

CaptureLightLine::~CaptureLightLine() {
  motion_watch_.disconnect();
  focus_watch_.disconnect();
  stopAnimation();
}

void CaptureLightLine::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  updateAnimation();
  queue_draw();
}

double CaptureLightLine::valueAfter(double seconds) {
  const double period = 2 * kRunnerSeconds;
  double phase = std::fmod(seconds, period);
  if (phase < 0) phase += period;
  return phase <= kRunnerSeconds ? phase / kRunnerSeconds : (period - phase) / kRunnerSeconds;
}

void CaptureLightLine::readMotionSetting() {
  Glib::RefPtr<Gtk::Settings> settings = Gtk::Settings::get_default();
  reduce_motion_ = settings && !settings->property_gtk_enable_animations().get_value();
}

bool CaptureLightLine::windowFocused() {
  const auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  return window != nullptr && window->is_active();
}

void CaptureLightLine::updateAnimation() {
  // A light nobody looks at costs a wake-up per frame for nothing.
  if (!active_ || reduce_motion_ || !get_mapped() || !windowFocused()) {
    stopAnimation();
    return;
  }
  if (frame_timer_.connected()) return;
  started_us_ = g_get_monotonic_time();
  started_value_ = value_;
  frame_timer_ = Glib::signal_timeout().connect(
      [this] {
        const double elapsed = static_cast<double>(g_get_monotonic_time() - started_us_) / 1e6;
        value_ = valueAfter(started_value_ * kRunnerSeconds + elapsed);
        queue_draw();
        return true;
      },
      kFrameIntervalMs);
}

void CaptureLightLine::stopAnimation() {
  if (!frame_timer_.connected()) return;
  frame_timer_.disconnect();
  queue_draw();
}

void CaptureLightLine::on_map() {
  Gtk::DrawingArea::on_map();
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) {
    focus_watch_ = window->property_is_active().signal_changed().connect([this] { updateAnimation(); });
  }
  updateAnimation();
}

void CaptureLightLine::on_unmap() {
  focus_watch_.disconnect();
  stopAnimation();
  Gtk::DrawingArea::on_unmap();
}

Rgba CaptureLightLine::colour() {
  const AppFrame* frame = AppFrame::of(*this);
  const ColorScheme scheme = frame != nullptr ? frame->activeTheme().scheme : MaterialTheme::lightScheme();
  return active_ ? scheme.primary : scheme.outline;
}

bool CaptureLightLine::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  paint(cr, get_allocated_width(), get_allocated_height(), colour(), active_, active_ && !reduce_motion_, value_);
  return true;
}

void CaptureLightLine::paint(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height, Rgba colour,
                             bool active, bool animate, double value) {
  const double y = height / 2;
  cr->save();
  if (active) paintGlow(cr, width, y, colour);

  setSource(cr, colour, active ? 0.6 : 0.7);
  cr->set_line_width(1);
  cr->move_to(0, y);
  cr->line_to(width, y);
  cr->stroke();

  setSource(cr, colour, 1);
  cr->arc(3, y, 3, 0, 2 * M_PI);
  cr->fill();

  if (animate) {
    const double length = std::clamp(width, 0.0, kRunnerLength);
    const double x = (width - length) * value;
    cr->set_line_width(2.5);
    cr->set_line_cap(Cairo::LINE_CAP_ROUND);
    cr->move_to(x, y);
    cr->line_to(x + length, y);
    cr->stroke();
  }
  cr->restore();
}

TimelineNowIndicator::TimelineNowIndicator(TimelineAxisGeometry geometry,
                                           std::shared_ptr<const autotracking::AutotrackingUiState> state,
                                           int topInset, int leftInset, NowFunction clock)
    : geometry_(std::move(geometry)),
      state_(std::move(state)),
      top_inset_(topInset),
      left_inset_(leftInset),
      clock_(std::move(clock)) {
  set_name("timeline-now-indicator");
  put(line_, left_inset_, 0);
  line_.set_no_show_all(true);
}

TimelineNowIndicator::~TimelineNowIndicator() {
  tick_.disconnect();
  relayout_.disconnect();
}

void TimelineNowIndicator::setState(std::shared_ptr<const autotracking::AutotrackingUiState> state) {
  state_ = std::move(state);
  refresh();
}

void TimelineNowIndicator::setGeometry(TimelineAxisGeometry geometry) {
  geometry_ = std::move(geometry);
  refresh();
}

void TimelineNowIndicator::refresh() {
  place(get_allocated_width());
  if (get_mapped()) scheduleNextLook();
}

namespace {

long rowAt(const TimelineAxisGeometry& geometry, Instant at) { return std::lround(geometry.offsetAt(at)); }

}  // namespace

std::optional<Instant> TimelineNowIndicator::nextChangeAfter(const TimelineAxisGeometry& geometry,
                                                             const autotracking::AutotrackingUiState* state,
                                                             Instant now) {
  if (!geometry.offsetAt) return std::nullopt;
  const Instant horizon = now + kLongestWait;
  std::optional<Instant> next;
  const auto consider = [&](Instant at) {
    if (at > now && at <= horizon && (!next || at < *next)) next = at;
  };
  if (now < geometry.start) {
    consider(geometry.start);
  } else if (now < geometry.end) {
    // The end hides the line; before it, the first instant on another row.
    // The offset only grows with time, but not evenly (compressed gaps), so
    // the row change is searched: doubling steps, then halving.
    consider(geometry.end);
    const long row = rowAt(geometry, now);
    const Instant limit = std::min(horizon, geometry.end);
    Duration step = std::chrono::milliseconds(250);
    Instant same = now;
    std::optional<Instant> moved;
    while (same < limit) {
      const Instant probe = std::min(same + step, limit);
      if (rowAt(geometry, probe) != row) {
        moved = probe;
        break;
      }
      same = probe;
      step *= 2;
    }
    if (moved) {
      while (*moved - same > std::chrono::milliseconds(1)) {
        const Instant middle = same + (*moved - same) / 2;
        if (rowAt(geometry, middle) != row) {
          moved = middle;
        } else {
          same = middle;
        }
      }
      consider(*moved);
    }
  }
  // The look goes stale 20 s after a health observation and counts again
  // from 5 s before one that lies ahead (a clock step).
  if (state != nullptr && state->healthObservedAt) {
    consider(*state->healthObservedAt - std::chrono::seconds(5));
    consider(*state->healthObservedAt + std::chrono::seconds(20) + Duration(1));
  }
  if (!next && now < geometry.end) next = horizon;
  return next;
}

void TimelineNowIndicator::scheduleNextLook() {
  tick_.disconnect();
  const Instant now = clock_();
  const std::optional<Instant> next = nextChangeAfter(geometry_, state_.get(), now);
  if (!next) return;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
  tick_ = Glib::signal_timeout().connect(
      [this] {
        // This source ends by returning false; the next look is a new one.
        tick_ = sigc::connection();
        refresh();
        return false;
      },
      static_cast<unsigned>(std::max<std::int64_t>(1, wait.count())));
}

void TimelineNowIndicator::place(int width) {
  const Instant now = clock_();
  if (now < geometry_.start || now >= geometry_.end || !geometry_.offsetAt) {
    line_shown_ = false;
    line_.hide();
    return;
  }
  const autotracking::AutotrackingUiState empty;
  const LiveCapturePresentation presentation = LiveCapturePresentation::fromState(state_ ? *state_ : empty, now);
  line_.setActive(presentation.isObserving);
  const int top = static_cast<int>(std::lround(geometry_.offsetAt(now))) + top_inset_ - CaptureLightLine::kHeight / 2;
  const int lineWidth = std::max(0, width - left_inset_ - kRightInset);
  // A move queues a resize of the whole strip, so the line moves only when
  // its pixel row does (once every several seconds at the default zoom).
  if (line_.get_parent() == this && placed_top_ != top) {
    move(line_, left_inset_, top);
    placed_top_ = top;
  }
  if (requestedLineWidth() != lineWidth) line_.set_size_request(lineWidth, CaptureLightLine::kHeight);
  line_shown_ = true;
  line_.show();
}

void TimelineNowIndicator::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Fixed::on_size_allocate(allocation);
  // A new width is taken after this allocation, not inside it.
  if (requestedLineWidth() != std::max(0, allocation.get_width() - left_inset_ - kRightInset) && !relayout_.connected()) {
    relayout_ = Glib::signal_idle().connect([this] {
      refresh();
      return false;
    });
  }
}

int TimelineNowIndicator::requestedLineWidth() {
  int width = 0;
  int height = 0;
  line_.get_size_request(width, height);
  return width;
}

void TimelineNowIndicator::on_map() {
  Gtk::Fixed::on_map();
  refresh();
}

void TimelineNowIndicator::on_unmap() {
  tick_.disconnect();
  Gtk::Fixed::on_unmap();
}

}  // namespace qv
