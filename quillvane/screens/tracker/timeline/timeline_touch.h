// Touch on the timeline strip: a two-finger pinch that zooms about the
// fingers, and a long press (500 ms) that starts a range sweep for a new
// entry. The detector, its recognizers and the touch state know nothing of
// the toolkit; TimelineTouchAdapter turns GTK touch events into their input.
#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "quillvane/screens/tracker/timeline/timeline_range_gesture.h"

namespace qv::timeline {

// The zoom level nearest to value (ties to the lower level); 0.8 for NaN.
double productionTimelineZoomForScale(double value);

struct TimelineTouchPoint {
  double x = 0;
  double y = 0;
  bool operator==(const TimelineTouchPoint&) const = default;
};

enum class TimelineTouchPhase { down, move, up, cancel };

struct TimelineTouchPointerEvent {
  TimelineTouchPhase phase = TimelineTouchPhase::down;
  std::int64_t pointer = 0;
  TimelineTouchPoint global;
  TimelineTouchPoint local;
  TimelinePointerKind kind = TimelinePointerKind::touch;
};

// One sequence at a time: claims the pointers only once the distance of the
// first two changed by more than 5 %; until then scrolling and the long
// press keep them.
class TwoFingerScaleGestureRecognizer {
 public:
  struct UpdateDetails {
    double scale = 1;
    std::size_t pointerCount = 0;
    TimelineTouchPoint focalPoint;  // local
  };

  std::function<void(std::size_t pointerCount)> onStart;
  std::function<void(const UpdateDetails&)> onUpdate;
  std::function<void()> onEnd;
  // The arena's answer to a claim; without one the claim is accepted at once.
  std::function<void()> onClaim;

  ~TwoFingerScaleGestureRecognizer() { dispose(); }
  // Forgets every pointer's position.
  void dispose();

  // Unless this sequence already finished, starts tracking the pointer.
  bool addAllowedPointer(const TimelineTouchPointerEvent& event);
  void handleEvent(const TimelineTouchPointerEvent& event);
  void acceptGesture();
  void rejectGesture();
  void didStopTrackingLastPointer();

  bool started() const { return started_; }
  bool finished() const { return finished_; }
  bool tracking(std::int64_t pointer) const { return tracked_.contains(pointer); }

 private:
  using Positions = std::vector<std::pair<std::int64_t, TimelineTouchPoint>>;
  static void put(Positions& map, std::int64_t pointer, TimelineTouchPoint point);
  static void erase(Positions& map, std::int64_t pointer);
  double distance() const;
  TimelineTouchPoint focal(const Positions& map) const;
  void dispatchUpdate();
  void finish();
  void stopTracking(std::int64_t pointer);

  Positions positions_;
  Positions local_positions_;
  std::optional<double> initial_distance_;
  std::set<std::int64_t> tracked_;
  bool started_ = false;
  bool finished_ = false;
};

// The pinch and long-press side of the strip; it owns the strip's range
// sweep, which the strip's mouse listener drives too.
class ProductionTimelineTouchState {
 public:
  struct Hooks {
    std::function<void()> requestFocus;
    std::function<void()> clearGestureHover;
    std::function<TimelineSweepWindow()> dayWindow;
    std::function<double()> currentZoom;
    // None without a scroll position.
    std::function<std::optional<double>()> scrollOffset;
    // The strip's zoom about a point: contentDy, viewportDy, next zoom.
    std::function<void(double, double, double)> zoomFromPinch;
  };

  ProductionTimelineTouchState(Hooks hooks, ProductionTimelineRangeGesture::Hooks rangeHooks)
      : hooks_(std::move(hooks)), range_(std::move(rangeHooks)) {}

  ProductionTimelineRangeGesture& rangeGesture() { return range_; }
  const ProductionTimelineRangeGesture& rangeGesture() const { return range_; }

  void beginPinch(std::size_t pointerCount);
  void updatePinch(const TwoFingerScaleGestureRecognizer::UpdateDetails& details);
  void finishPinch();
  bool pinching() const { return pinching_; }

  // The long press, at viewport y.
  void beginTouch(double viewportY);
  void updateTouch(double viewportY);
  void finishTouch();
  void cancelTouch();
  bool touchRangeActive() const { return range_.active() && range_.touch(); }

  double contentDyForViewport(double dy) const;

 private:
  Hooks hooks_;
  ProductionTimelineRangeGesture range_;
  std::optional<double> base_zoom_;
  bool pinching_ = false;
};

// Which recognizers listen to the strip's touch pointers and what they call:
// a touch-only long press of 500 ms, the two-finger scale recognizer, and a
// listener that reports every cancelled pointer, so a long press the system
// interrupts ends the sweep.
class ProductionTimelineTouchGestureDetector {
 public:
  static constexpr int kLongPressMs = 500;
  // Movement that turns a press into a scroll before the deadline.
  static constexpr double kTouchSlop = 18;

  struct Handlers {
    // Local positions, in the viewport.
    std::function<void(TimelineTouchPoint)> longPressStart;
    std::function<void(TimelineTouchPoint)> longPressMove;
    std::function<void()> longPressEnd;
    std::function<void()> longPressCancel;
    std::function<void(std::size_t pointerCount)> scaleStart;
    std::function<void(const TwoFingerScaleGestureRecognizer::UpdateDetails&)> scaleUpdate;
    std::function<void()> scaleEnd;
    std::function<void()> pointerCancel;
  };

  // `pinching` tells whether a pinch holds the pointers (no long press then).
  ProductionTimelineTouchGestureDetector(Handlers handlers, std::function<bool()> pinching);
  ~ProductionTimelineTouchGestureDetector();
  ProductionTimelineTouchGestureDetector(const ProductionTimelineTouchGestureDetector&) = delete;
  ProductionTimelineTouchGestureDetector& operator=(const ProductionTimelineTouchGestureDetector&) = delete;

  // True once the pointers belong to the timeline (pinch or long press).
  bool handleEvent(const TimelineTouchPointerEvent& event);
  TwoFingerScaleGestureRecognizer& recognizer() { return recognizer_; }
  bool longPressActive() const { return long_press_active_; }

 private:
  void cancelLongPress();
  bool pinching() const { return pinching_ && pinching_(); }

  Handlers handlers_;
  std::function<bool()> pinching_;
  TwoFingerScaleGestureRecognizer recognizer_;
  std::set<std::int64_t> down_;
  std::optional<std::int64_t> press_pointer_;
  TimelineTouchPoint press_start_;
  TimelineTouchPoint press_local_;
  bool long_press_active_ = false;
  std::int64_t long_press_pointer_ = 0;
  sigc::connection long_press_timer_;
};

// Feeds a widget's touch events (coordinates in its window) to the
// detector, their y turned into viewport y with the scroll offset.
class TimelineTouchAdapter {
 public:
  static constexpr int kLongPressMs = ProductionTimelineTouchGestureDetector::kLongPressMs;

  TimelineTouchAdapter(ProductionTimelineTouchGestureDetector& detector, std::function<double()> scrollOffset);
  ~TimelineTouchAdapter();

  // Connects to the widget's touch events.
  void attach(Gtk::Widget& widget);
  // True once the sequence belongs to the timeline (pinch or long press).
  bool handleTouchEvent(const GdkEventTouch& event);
  TwoFingerScaleGestureRecognizer& recognizer() { return detector_.recognizer(); }

 private:
  ProductionTimelineTouchGestureDetector& detector_;
  std::function<double()> scroll_offset_;
  sigc::connection touch_connection_;
};

}  // namespace qv::timeline
