#include "quillvane/screens/tracker/timeline/timeline_touch.h"

#include <algorithm>
#include <cmath>

#include "quillvane/screens/tracker/timeline/timeline_strip_layout.h"

namespace qv::timeline {

double productionTimelineZoomForScale(double value) {
  if (std::isnan(value)) return kTimelineZoomLevels.front();
  double best = kTimelineZoomLevels.front();
  for (double level : kTimelineZoomLevels) {
    // Strictly nearer only: a tie keeps the lower level.
    if (std::abs(level - value) < std::abs(best - value)) best = level;
  }
  return best;
}

// --- The recognizer

void TwoFingerScaleGestureRecognizer::put(Positions& map, std::int64_t pointer, TimelineTouchPoint point) {
  for (auto& [id, position] : map) {
    if (id == pointer) {
      position = point;
      return;
    }
  }
  map.emplace_back(pointer, point);
}

void TwoFingerScaleGestureRecognizer::erase(Positions& map, std::int64_t pointer) {
  map.erase(std::remove_if(map.begin(), map.end(), [pointer](const auto& entry) { return entry.first == pointer; }),
            map.end());
}

double TwoFingerScaleGestureRecognizer::distance() const {
  if (positions_.size() < 2) return 0;
  const TimelineTouchPoint a = positions_[0].second;
  const TimelineTouchPoint b = positions_[1].second;
  return std::hypot(a.x - b.x, a.y - b.y);
}

TimelineTouchPoint TwoFingerScaleGestureRecognizer::focal(const Positions& map) const {
  if (map.empty()) return {};
  const std::size_t count = std::min<std::size_t>(2, map.size());
  TimelineTouchPoint sum;
  for (std::size_t i = 0; i < count; ++i) {
    sum.x += map[i].second.x;
    sum.y += map[i].second.y;
  }
  return {sum.x / static_cast<double>(count), sum.y / static_cast<double>(count)};
}

bool TwoFingerScaleGestureRecognizer::addAllowedPointer(const TimelineTouchPointerEvent& event) {
  if (finished_) return false;
  tracked_.insert(event.pointer);
  return true;
}

void TwoFingerScaleGestureRecognizer::handleEvent(const TimelineTouchPointerEvent& event) {
  if (!tracked_.contains(event.pointer)) return;
  switch (event.phase) {
    case TimelineTouchPhase::down:
      put(positions_, event.pointer, event.global);
      put(local_positions_, event.pointer, event.local);
      if (positions_.size() == 2) initial_distance_ = distance();
      break;
    case TimelineTouchPhase::move:
      put(positions_, event.pointer, event.global);
      put(local_positions_, event.pointer, event.local);
      if (started_) {
        dispatchUpdate();
      } else if (positions_.size() == 2 && initial_distance_ && *initial_distance_ > 0) {
        const double ratio = distance() / *initial_distance_;
        if (ratio > 1.05 || ratio < 0.95) {
          if (onClaim) {
            onClaim();
          } else {
            acceptGesture();
          }
        }
      }
      break;
    case TimelineTouchPhase::up:
    case TimelineTouchPhase::cancel:
      erase(positions_, event.pointer);
      erase(local_positions_, event.pointer);
      if (started_ && positions_.size() < 2) finish();
      if (positions_.size() < 2) initial_distance_.reset();
      stopTracking(event.pointer);
      break;
  }
}

void TwoFingerScaleGestureRecognizer::stopTracking(std::int64_t pointer) {
  if (!tracked_.erase(pointer)) return;
  if (tracked_.empty()) didStopTrackingLastPointer();
}

void TwoFingerScaleGestureRecognizer::acceptGesture() {
  if (started_ || finished_ || positions_.size() < 2) return;
  started_ = true;
  if (onStart) onStart(positions_.size());
}

void TwoFingerScaleGestureRecognizer::rejectGesture() {
  if (started_) return;
  positions_.clear();
  local_positions_.clear();
  initial_distance_.reset();
}

void TwoFingerScaleGestureRecognizer::dispatchUpdate() {
  if (!initial_distance_ || *initial_distance_ == 0 || !onUpdate) return;
  onUpdate({distance() / *initial_distance_, positions_.size(), focal(local_positions_)});
}

void TwoFingerScaleGestureRecognizer::finish() {
  if (!started_ || finished_) return;
  finished_ = true;
  if (onEnd) onEnd();
}

void TwoFingerScaleGestureRecognizer::didStopTrackingLastPointer() {
  finish();
  positions_.clear();
  local_positions_.clear();
  initial_distance_.reset();
  started_ = false;
  finished_ = false;
}

// --- The touch state

double ProductionTimelineTouchState::contentDyForViewport(double dy) const {
  const std::optional<double> offset = hooks_.scrollOffset ? hooks_.scrollOffset() : std::nullopt;
  return dy + offset.value_or(0);
}

void ProductionTimelineTouchState::beginPinch(std::size_t pointerCount) {
  if (pointerCount <= 1) return;
  cancelTouch();
  base_zoom_ = hooks_.currentZoom ? hooks_.currentZoom() : kDefaultTimelineZoom;
  pinching_ = true;
  if (hooks_.requestFocus) hooks_.requestFocus();
  if (hooks_.clearGestureHover) hooks_.clearGestureHover();
}

void ProductionTimelineTouchState::updatePinch(const TwoFingerScaleGestureRecognizer::UpdateDetails& details) {
  if (!pinching_ || !base_zoom_ || details.pointerCount <= 1) return;
  // Always from the zoom the pinch began at, so nothing accumulates.
  const double next = productionTimelineZoomForScale(*base_zoom_ * details.scale);
  const double viewportDy = details.focalPoint.y;
  if (hooks_.zoomFromPinch) hooks_.zoomFromPinch(contentDyForViewport(viewportDy), viewportDy, next);
}

void ProductionTimelineTouchState::finishPinch() {
  pinching_ = false;
  base_zoom_.reset();
}

void ProductionTimelineTouchState::beginTouch(double viewportY) {
  if (pinching_ || touch_range_) return;
  touch_range_ = true;
  if (hooks_.beginTouchRange) hooks_.beginTouchRange(contentDyForViewport(viewportY));
}

void ProductionTimelineTouchState::updateTouch(double viewportY) {
  if (pinching_ || !touch_range_) return;
  if (hooks_.updateTouchRange) hooks_.updateTouchRange(contentDyForViewport(viewportY));
}

void ProductionTimelineTouchState::finishTouch() {
  if (!touch_range_) return;
  touch_range_ = false;
  if (hooks_.finishTouchRange) hooks_.finishTouchRange();
}

void ProductionTimelineTouchState::cancelTouch() {
  if (!touch_range_) return;
  touch_range_ = false;
  if (hooks_.cancelTouchRange) hooks_.cancelTouchRange();
}

// --- The GTK adapter

TimelineTouchAdapter::TimelineTouchAdapter(ProductionTimelineTouchState& state, std::function<double()> scrollOffset)
    : state_(state), scroll_offset_(std::move(scrollOffset)) {
  recognizer_.onStart = [this](std::size_t count) {
    cancelLongPress();
    state_.beginPinch(count);
  };
  recognizer_.onUpdate = [this](const TwoFingerScaleGestureRecognizer::UpdateDetails& details) {
    state_.updatePinch(details);
  };
  recognizer_.onEnd = [this] { state_.finishPinch(); };
}

TimelineTouchAdapter::~TimelineTouchAdapter() {
  long_press_timer_.disconnect();
  touch_connection_.disconnect();
}

void TimelineTouchAdapter::attach(Gtk::Widget& widget) {
  widget.add_events(Gdk::TOUCH_MASK);
  touch_connection_ = widget.signal_touch_event().connect([this](GdkEventTouch* event) {
    return handleTouchEvent(*event);
  });
}

void TimelineTouchAdapter::cancelLongPress() {
  long_press_timer_.disconnect();
  press_pointer_.reset();
}

bool TimelineTouchAdapter::handleTouchEvent(const GdkEventTouch& event) {
  const auto pointer = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(event.sequence));
  const double offset = scroll_offset_ ? scroll_offset_() : 0;
  TimelineTouchPointerEvent pointerEvent;
  pointerEvent.pointer = pointer;
  pointerEvent.global = {event.x_root, event.y_root};
  // The widget's window scrolls with the content; the recognizer works in
  // the viewport.
  pointerEvent.local = {event.x, event.y - offset};
  switch (event.type) {
    case GDK_TOUCH_BEGIN:
      pointerEvent.phase = TimelineTouchPhase::down;
      down_.insert(pointer);
      recognizer_.addAllowedPointer(pointerEvent);
      if (down_.size() == 1 && !state_.pinching()) {
        press_pointer_ = pointer;
        press_start_ = pointerEvent.global;
        press_y_ = pointerEvent.local.y;
        long_press_timer_.disconnect();
        long_press_timer_ = Glib::signal_timeout().connect(
            [this] {
              if (press_pointer_ && !state_.pinching()) {
                long_press_active_ = true;
                state_.beginTouch(press_y_);
              }
              press_pointer_.reset();
              return false;
            },
            kLongPressMs);
      } else {
        cancelLongPress();
      }
      break;
    case GDK_TOUCH_UPDATE:
      pointerEvent.phase = TimelineTouchPhase::move;
      if (press_pointer_ == pointer && std::hypot(pointerEvent.global.x - press_start_.x,
                                                  pointerEvent.global.y - press_start_.y) > kTouchSlop) {
        cancelLongPress();
      }
      if (long_press_active_) state_.updateTouch(pointerEvent.local.y);
      break;
    case GDK_TOUCH_END:
      pointerEvent.phase = TimelineTouchPhase::up;
      break;
    case GDK_TOUCH_CANCEL:
      pointerEvent.phase = TimelineTouchPhase::cancel;
      break;
    default:
      return false;
  }
  recognizer_.handleEvent(pointerEvent);
  if (pointerEvent.phase == TimelineTouchPhase::up || pointerEvent.phase == TimelineTouchPhase::cancel) {
    down_.erase(pointer);
    if (press_pointer_ == pointer) cancelLongPress();
    if (long_press_active_) {
      long_press_active_ = false;
      if (pointerEvent.phase == TimelineTouchPhase::up) {
        state_.finishTouch();
      } else {
        state_.cancelTouch();
      }
    }
  }
  if (state_.pinching()) long_press_active_ = false;
  return state_.pinching() || long_press_active_ || recognizer_.started();
}

}  // namespace qv::timeline
