#include "quillvane/screens/tracker/timeline/timeline_range_gesture.h"

#include <algorithm>

namespace qv::timeline {

namespace {

// The strip shows whole minutes: a swept range keeps no seconds the person
// never saw. Floors, as the clock labels do.
Instant wholeMinute(Instant at) {
  constexpr std::int64_t kMinute = 60'000'000;
  const std::int64_t micros = at.micros();
  const std::int64_t floored = micros - (((micros % kMinute) + kMinute) % kMinute);
  return Instant::fromMicros(floored);
}

}  // namespace

std::optional<std::pair<Instant, Instant>> ProductionTimelineRangeGesture::range() const {
  if (!active()) return std::nullopt;
  return std::make_pair(*anchor_, *current_);
}

void ProductionTimelineRangeGesture::beginMouse(const TimelineRangePointerEvent& event,
                                                const TimelineSweepWindow& window) {
  if (event.kind != TimelinePointerKind::mouse || !event.primaryButton) return;
  begin(window, event.pointer, false, event.y);
}

void ProductionTimelineRangeGesture::beginTouch(const TimelineSweepWindow& window, double y) {
  begin(window, kTouchPointer, true, y);
}

void ProductionTimelineRangeGesture::begin(const TimelineSweepWindow& window, std::int64_t pointer, bool touch,
                                           double y) {
  pointer_ = pointer;
  window_ = window;
  start_y_ = y;
  moved_ = false;
  touch_ = touch;
  const Instant at = wholeMinute(hooks_.timeAt ? hooks_.timeAt(y, window) : Instant());
  anchor_ = at;
  current_ = at;
  changed();
}

void ProductionTimelineRangeGesture::updateMouse(const TimelineRangePointerEvent& event) {
  if (touch_ || pointer_ != event.pointer || !window_) return;
  updateTouch(event.y);
}

void ProductionTimelineRangeGesture::updateTouch(double y) {
  if (!active()) return;
  if (start_y_ && y != *start_y_) moved_ = true;
  const Instant at = wholeMinute(hooks_.timeAt ? hooks_.timeAt(y, *window_) : Instant());
  if (at == *current_) return;
  current_ = at;
  changed();
}

void ProductionTimelineRangeGesture::finishMouse(std::int64_t pointer) {
  if (!pointer_ || touch_ || *pointer_ != pointer) return;
  finish();
}

void ProductionTimelineRangeGesture::finishTouch() {
  if (!pointer_ || !touch_) return;
  finish();
}

void ProductionTimelineRangeGesture::cancelMouse(std::int64_t pointer) {
  if (!pointer_ || touch_ || *pointer_ != pointer) return;
  cancel();
}

void ProductionTimelineRangeGesture::cancelTouch() {
  if (!pointer_ || !touch_) return;
  cancel();
}

void ProductionTimelineRangeGesture::finish() {
  const std::optional<Instant> anchor = anchor_;
  const std::optional<Instant> current = current_;
  const bool moved = moved_;
  reset();
  // A plain click or tap creates nothing.
  if (!anchor || !current || !moved) return;
  const Instant start = std::min(*anchor, *current);
  const Instant end = std::max(*anchor, *current);
  std::optional<std::string> message = hooks_.validator ? hooks_.validator(start, end) : std::nullopt;
  if (!message && hooks_.validateEntryRange) message = hooks_.validateEntryRange(start, end);
  if (!message) {
    if (hooks_.fill) hooks_.fill(start, end);
  } else if (hooks_.feedback) {
    hooks_.feedback(*message);
  }
}

void ProductionTimelineRangeGesture::cancel() {
  reset();
  changed();
}

void ProductionTimelineRangeGesture::reset() {
  pointer_.reset();
  window_.reset();
  start_y_.reset();
  moved_ = false;
  touch_ = false;
  anchor_.reset();
  current_.reset();
  changed();
}

}  // namespace qv::timeline
