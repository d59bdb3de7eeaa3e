// One registered undo of the day timeline: what reverses a change, under
// which label, and which span to select afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/async/task.h"
#include "quillvane/utils/date_time_text.h"

namespace qv {

// Reverses one change; a review-service call.
using TimelineUndoOperation = std::function<Task<void>()>;
// What the view's Undo button runs.
using TimelineUndoCallback = std::function<Task<void>()>;

inline constexpr std::size_t kTimelineUndoLimit = 10;

struct ProductionTimelineUndoAction {
  std::int64_t serial = 0;
  std::int64_t generation = 0;
  std::string label;
  CalendarDate day;
  TimelineUndoOperation operation;
  // Span selected at undo time → span to select after it.
  std::map<std::string, std::string> restoredSelection;
};

}  // namespace qv
