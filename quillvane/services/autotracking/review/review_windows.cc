#include "quillvane/services/autotracking/review/review_windows.h"

#include <chrono>

#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

bool bounded(Instant start, Instant end, std::chrono::microseconds longest) {
  return start < end && end - start <= longest;
}

}  // namespace

AutotrackingDayWindow::AutotrackingDayWindow(Instant start, Instant end) : AutotrackingBoundedWindow(start, end) {
  if (!bounded(start, end, std::chrono::hours(26))) {
    throw tracking::ArgumentError("A review window must be one bounded day.");
  }
}

AutotrackingSummaryWindow::AutotrackingSummaryWindow(Instant start, Instant end)
    : AutotrackingBoundedWindow(start, end) {
  if (!bounded(start, end, std::chrono::hours(24 * 43))) {
    throw tracking::ArgumentError("A summary window must be a bounded period.");
  }
}

}  // namespace qv::autotracking
