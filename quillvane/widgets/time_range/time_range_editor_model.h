// The state of a time range editor apart from its widgets: the message of the
// last refused validation, turning the manager's rule violations into that
// message, and the line under the bounds (the message or the duration).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "quillvane/widgets/time_range/date_time_range_manager.h"
#include "quillvane/widgets/time_range/start_or_end.h"

namespace qv {

struct RangeMessageLine {
  std::string text;
  bool isError = false;
  bool operator==(const RangeMessageLine&) const = default;
};

class TimeRangeEditorModel {
 public:
  using RangeChanged = std::function<void(StartOrEnd, std::optional<DateTime>)>;

  TimeRangeEditorModel(DateTimeRangeManager& manager, RangeChanged onRangeChanged);

  DateTimeRangeManager& manager() { return manager_; }
  const std::optional<std::string>& message() const { return message_; }

  // True when the range may be saved. A negative range comes back as 15
  // minutes from its start (at most up to now) with "Time range was
  // negative!"; a running range that starts in the future with "Start time
  // cannot be in the future."; a completed one that ends in the future with
  // "End time cannot be in the future.".
  bool validate();
  // After the user changed a bound: clears the message, redraws, then tells
  // the owner.
  void changeHandler(StartOrEnd which, std::optional<DateTime> value);

  // The message, else the duration of a closed range whose end is not at
  // 00:00, else nothing.
  std::optional<RangeMessageLine> messageLine() const;

  // Run whenever what the editor shows changed.
  void setRedraw(std::function<void()> redraw) { redraw_ = std::move(redraw); }

 private:
  void redraw() const {
    if (redraw_) redraw_();
  }

  DateTimeRangeManager& manager_;
  RangeChanged onRangeChanged_;
  std::function<void()> redraw_;
  std::optional<std::string> message_;
};

}  // namespace qv
