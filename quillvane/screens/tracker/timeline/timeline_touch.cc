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

void TwoFingerScaleGestureRecognizer::dispose() {
  positions_.clear();
  local_positions_.clear();
}

bool TwoFingerScaleGestureRecognizer::addAllowedPointer(const TimelineTouchPointerEvent& event) {
  // Touch pointers only: a mouse or a stylus never pinches.
  if (finished_ || event.kind != TimelinePointerKind::touch) return false;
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
  if (pinching_) return;
  if (hooks_.requestFocus) hooks_.requestFocus();
  if (hooks_.clearGestureHover) hooks_.clearGestureHover();
  const TimelineSweepWindow window = hooks_.dayWindow ? hooks_.dayWindow() : TimelineSweepWindow{};
  range_.beginTouch(window, contentDyForViewport(viewportY));
}

void ProductionTimelineTouchState::updateTouch(double viewportY) {
  if (pinching_) return;
  range_.updateTouch(contentDyForViewport(viewportY));
}

void ProductionTimelineTouchState::finishTouch() { range_.finishTouch(); }

void ProductionTimelineTouchState::cancelTouch() { range_.cancelTouch(); }

// --- The detector

ProductionTimelineTouchGestureDetector::ProductionTimelineTouchGestureDetector(Handlers handlers,
                                                                               std::function<bool()> pinching)
    : handlers_(std::move(handlers)), pinching_(std::move(pinching)) {
  recognizer_.onStart = [this](std::size_t count) {
    cancelLongPress();
    if (handlers_.scaleStart) handlers_.scaleStart(count);
  };
  recognizer_.onUpdate = [this](const TwoFingerScaleGestureRecognizer::UpdateDetails& details) {
    if (handlers_.scaleUpdate) handlers_.scaleUpdate(details);
  };
  recognizer_.onEnd = [this] {
    if (handlers_.scaleEnd) handlers_.scaleEnd();
  };
}

ProductionTimelineTouchGestureDetector::~ProductionTimelineTouchGestureDetector() {
  long_press_timer_.disconnect();
  recognizer_.dispose();
}

void ProductionTimelineTouchGestureDetector::cancelLongPress() {
  long_press_timer_.disconnect();
  press_pointer_.reset();
}

bool ProductionTimelineTouchGestureDetector::handleEvent(const TimelineTouchPointerEvent& event) {
  const bool touch = event.kind == TimelinePointerKind::touch;
  switch (event.phase) {
    case TimelineTouchPhase::down:
      if (!touch) return false;
      down_.insert(event.pointer);
      recognizer_.addAllowedPointer(event);
      if (down_.size() == 1 && !pinching() && !long_press_active_) {
        press_pointer_ = event.pointer;
        press_start_ = event.global;
        press_local_ = event.local;
        long_press_timer_.disconnect();
        long_press_timer_ = Glib::signal_timeout().connect(
            [this] {
              if (press_pointer_ && !pinching()) {
                long_press_active_ = true;
                long_press_pointer_ = *press_pointer_;
                if (handlers_.longPressStart) handlers_.longPressStart(press_local_);
              }
              press_pointer_.reset();
              return false;
            },
            kLongPressMs);
      } else {
        cancelLongPress();
      }
      break;
    case TimelineTouchPhase::move:
      if (!down_.contains(event.pointer)) return false;
      if (press_pointer_ == event.pointer &&
          std::hypot(event.global.x - press_start_.x, event.global.y - press_start_.y) > kTouchSlop) {
        cancelLongPress();
      }
      if (long_press_active_ && event.pointer == long_press_pointer_ && handlers_.longPressMove) {
        handlers_.longPressMove(event.local);
      }
      break;
    case TimelineTouchPhase::up:
    case TimelineTouchPhase::cancel:
      // The cancel listener sits under every recognizer and hears every pointer.
      if (event.phase == TimelineTouchPhase::cancel && handlers_.pointerCancel) handlers_.pointerCancel();
      if (!down_.contains(event.pointer)) return false;
      break;
  }
  recognizer_.handleEvent(event);
  if (event.phase == TimelineTouchPhase::up || event.phase == TimelineTouchPhase::cancel) {
    down_.erase(event.pointer);
    if (press_pointer_ == event.pointer) cancelLongPress();
    if (long_press_active_ && event.pointer == long_press_pointer_) {
      long_press_active_ = false;
      if (event.phase == TimelineTouchPhase::up) {
        if (handlers_.longPressEnd) handlers_.longPressEnd();
      } else if (handlers_.longPressCancel) {
        handlers_.longPressCancel();
      }
    }
  }
  if (pinching()) long_press_active_ = false;
  return pinching() || long_press_active_ || recognizer_.started();
}

// --- The GTK adapter

TimelineTouchAdapter::TimelineTouchAdapter(ProductionTimelineTouchGestureDetector& detector,
                                           std::function<double()> scrollOffset)
    : detector_(detector), scroll_offset_(std::move(scrollOffset)) {}

TimelineTouchAdapter::~TimelineTouchAdapter() { touch_connection_.disconnect(); }

void TimelineTouchAdapter::attach(Gtk::Widget& widget) {
  widget.add_events(Gdk::TOUCH_MASK);
  touch_connection_ = widget.signal_touch_event().connect([this](GdkEventTouch* event) {
    return handleTouchEvent(*event);
  });
}

bool TimelineTouchAdapter::handleTouchEvent(const GdkEventTouch& event) {
  TimelineTouchPointerEvent pointerEvent;
  pointerEvent.pointer = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(event.sequence));
  pointerEvent.kind = TimelinePointerKind::touch;
  const double offset = scroll_offset_ ? scroll_offset_() : 0;
  pointerEvent.global = {event.x_root, event.y_root};
  // The widget's window scrolls with the content; the detector works in
  // the viewport.
  pointerEvent.local = {event.x, event.y - offset};
  switch (event.type) {
    case GDK_TOUCH_BEGIN:
      pointerEvent.phase = TimelineTouchPhase::down;
      break;
    case GDK_TOUCH_UPDATE:
      pointerEvent.phase = TimelineTouchPhase::move;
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
  return detector_.handleEvent(pointerEvent);
}

}  // namespace qv::timeline
