// The bounded windows the review works on: a day of at most 26 hours (a
// local day across a clock change) and a summary period of at most 43 days.
// Both are half-open UTC intervals with start strictly before end; an
// invalid one is never constructed.
#pragma once

#include "base/time/instant.h"

namespace qv::autotracking {

class AutotrackingBoundedWindow {
 public:
  Instant start() const { return start_; }
  Instant end() const { return end_; }
  friend bool operator==(const AutotrackingBoundedWindow&, const AutotrackingBoundedWindow&) = default;

 protected:
  AutotrackingBoundedWindow(Instant start, Instant end) : start_(start), end_(end) {}

 private:
  Instant start_;
  Instant end_;
};

class AutotrackingDayWindow : public AutotrackingBoundedWindow {
 public:
  // tracking::ArgumentError "A review window must be one bounded day."
  AutotrackingDayWindow(Instant start, Instant end);
};

class AutotrackingSummaryWindow : public AutotrackingBoundedWindow {
 public:
  // tracking::ArgumentError "A summary window must be a bounded period."
  AutotrackingSummaryWindow(Instant start, Instant end);
};

}  // namespace qv::autotracking
