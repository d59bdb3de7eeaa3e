#include "quillvane/widgets/time_range/time_range_editor_model.h"

#include <utility>

#include "quillvane/widgets/time_range/date_time_validation_error.h"

namespace qv {

TimeRangeEditorModel::TimeRangeEditorModel(DateTimeRangeManager& manager, RangeChanged onRangeChanged)
    : manager_(manager), onRangeChanged_(std::move(onRangeChanged)) {}

bool TimeRangeEditorModel::validate() {
  try {
    manager_.validate();
  } catch (const NegativeDurationError&) {
    manager_.minimumDuration();
    message_ = "Time range was negative!";
    redraw();
    return false;
  } catch (const FutureRunningStartError&) {
    message_ = "Start time cannot be in the future.";
    redraw();
    return false;
  } catch (const FutureCompletedEndError&) {
    message_ = "End time cannot be in the future.";
    redraw();
    return false;
  }
  message_.reset();
  redraw();
  return true;
}

void TimeRangeEditorModel::changeHandler(StartOrEnd which, std::optional<DateTime> value) {
  message_.reset();
  redraw();
  if (onRangeChanged_) onRangeChanged_(which, value);
}

std::optional<RangeMessageLine> TimeRangeEditorModel::messageLine() const {
  if (message_) return RangeMessageLine{*message_, true};
  const auto& start = manager_.start();
  const auto& end = manager_.end();
  if (start && end && !TimeUtils::isNullTime(end)) {
    return RangeMessageLine{"Duration — " + TimeUtils::formatDuration(end->instant() - start->instant()), false};
  }
  return std::nullopt;
}

}  // namespace qv
