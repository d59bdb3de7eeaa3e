// Sweeping out a new entry's range on free strip time: a mouse sweep from a
// primary press to its release, or a touch sweep from a long press to the
// finger's lift. The two never end each other's; a new primary press always
// starts over. A sweep that never moved creates nothing; otherwise the range
// goes through the strip's check, then the controller's, and either opens
// the new-entry editor for exactly that range or shows why it cannot.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/time/instant.h"

namespace qv::timeline {

enum class TimelinePointerKind { mouse, touch, stylus, unknown };

// The day shown when a sweep began.
struct TimelineSweepWindow {
  Instant start;
  Instant end;
};

struct TimelineRangePointerEvent {
  std::int64_t pointer = 0;
  TimelinePointerKind kind = TimelinePointerKind::mouse;
  // The primary button is down (presses only).
  bool primaryButton = false;
  // Content y.
  double y = 0;
};

class ProductionTimelineRangeGesture {
 public:
  using Validator = std::function<std::optional<std::string>(Instant start, Instant end)>;
  struct Hooks {
    std::function<Instant(double y, const TimelineSweepWindow&)> timeAt;
    // The strip redraws the sweep.
    std::function<void()> changed;
    std::function<void(const std::string& message)> feedback;
    std::function<void(Instant start, Instant end)> fill;
    // The strip's own check (a compressed gap in the way), then the
    // controller's.
    Validator validator;
    Validator validateEntryRange;
  };

  // The pointer id of a touch sweep.
  static constexpr std::int64_t kTouchPointer = -1;

  explicit ProductionTimelineRangeGesture(Hooks hooks) : hooks_(std::move(hooks)) {}

  void beginMouse(const TimelineRangePointerEvent& event, const TimelineSweepWindow& window);
  void updateMouse(const TimelineRangePointerEvent& event);
  void finishMouse(std::int64_t pointer);
  void cancelMouse(std::int64_t pointer);
  void beginTouch(const TimelineSweepWindow& window, double y);
  void updateTouch(double y);
  void finishTouch();
  void cancelTouch();

  bool active() const { return pointer_ && window_ && anchor_ && current_; }
  bool touch() const { return touch_; }
  bool moved() const { return moved_; }
  std::optional<std::int64_t> pointer() const { return pointer_; }
  // Anchor first, while a sweep is active.
  std::optional<std::pair<Instant, Instant>> range() const;

 private:
  void begin(const TimelineSweepWindow& window, std::int64_t pointer, bool touch, double y);
  void finish();
  void cancel();
  void reset();
  void changed() const {
    if (hooks_.changed) hooks_.changed();
  }

  Hooks hooks_;
  std::optional<std::int64_t> pointer_;
  std::optional<TimelineSweepWindow> window_;
  std::optional<double> start_y_;
  bool moved_ = false;
  bool touch_ = false;
  std::optional<Instant> anchor_;
  std::optional<Instant> current_;
};

}  // namespace qv::timeline
