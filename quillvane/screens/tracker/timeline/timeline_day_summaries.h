// What the week and month overviews show of each day: accepted and
// suggested work, breaks, confirmed idle time and capture outages as
// full-day union lengths, the unresolved counts, how far the day's record
// can be trusted, and the parts of its intervals inside the working-hours
// strip. One review read serves a whole run of consecutive days; the rest
// is cut in memory.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/async/clock.h"
#include "base/async/notifier.h"
#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/services/autotracking/review/range_summaries.h"
#include "quillvane/services/autotracking/capture/ui_state.h"
#include "quillvane/utils/date_time_text.h"

namespace qv {

namespace autotracking {
class AutotrackingReviewService;
}

enum class TimelineDayCoverage { known, partial, captureOutage, unknown };

enum class TimelineSummaryPortionKind { acceptedWork, suggestedWork, breakTime, confirmedIdle };

struct TimelineSummaryPortion {
  TimelineSummaryPortionKind kind = TimelineSummaryPortionKind::acceptedWork;
  Instant start;  // before end
  Instant end;
  bool operator==(const TimelineSummaryPortion&) const = default;
};

struct TimelineDaySummary {
  CalendarDate day;
  // The working-hours strip on the day's local wall clock (08:00 to 18:00),
  // whatever length daylight saving gives the day.
  Instant stripStart;
  Instant stripEnd;
  // Accepted portions first, then suggested, breaks and confirmed idle.
  std::vector<TimelineSummaryPortion> portions;
  Duration acceptedDuration{0};
  Duration suggestedDuration{0};
  Duration breakDuration{0};
  Duration confirmedIdleDuration{0};
  Duration captureOutageDuration{0};
  int unresolvedSuggestionCount = 0;
  int activityChoiceCount = 0;
  TimelineDayCoverage coverage = TimelineDayCoverage::unknown;
  bool isToday = false;

  bool hasActivity() const { return acceptedDuration > Duration{0} || suggestedDuration > Duration{0}; }
  bool hasBreak() const { return breakDuration > Duration{0}; }
  bool isConfirmedIdle() const {
    return confirmedIdleDuration > Duration{0} && !hasActivity() && !hasBreak();
  }
  bool isKnownNoActivity() const {
    return coverage == TimelineDayCoverage::known && !hasActivity() && !hasBreak() &&
           confirmedIdleDuration == Duration{0};
  }
};

struct TimelineSummaryRangeResult {
  std::vector<TimelineDaySummary> days;
  // Of the range read; none for an empty request.
  std::optional<autotracking::AutotrackingSummaryTiming> timing;
};

class TimelineDaySummarySource {
 public:
  virtual ~TimelineDaySummarySource() = default;
  // `days` consecutive and ascending; tracking::ArgumentError "Summary days
  // must be ordered and contiguous." otherwise.
  virtual Task<TimelineSummaryRangeResult> loadRange(std::vector<CalendarDate> days) = 0;
};

using TimelineRuntimeState = ValueNotifier<std::shared_ptr<const autotracking::AutotrackingUiState>>;

// The summaries over the session's review service and the capture gaps the
// coordinator publishes (read at each load).
class ProductionTimelineDaySummarySource final : public TimelineDaySummarySource {
 public:
  static constexpr Duration kWorkdayStart = std::chrono::hours(8);
  static constexpr Duration kWorkdayEnd = std::chrono::hours(18);

  ProductionTimelineDaySummarySource(std::shared_ptr<autotracking::AutotrackingReviewService> review,
                                     const TimelineRuntimeState* runtimeState,
                                     const Clock& clock = SystemClock::instance());

  Task<TimelineSummaryRangeResult> loadRange(std::vector<CalendarDate> days) override;

 private:
  std::shared_ptr<autotracking::AutotrackingReviewService> review_;
  const TimelineRuntimeState* runtimeState_;
  const Clock& clock_;
};

// The summaries of `days` (consecutive, ascending) from one range read.
// `asOf` is the read's instant (now clamped into the range); `now` decides
// which day is today.
std::vector<TimelineDaySummary> buildTimelineDaySummaries(const std::vector<CalendarDate>& days,
                                                          const autotracking::AutotrackingRangeSummaryInputs& inputs,
                                                          const std::vector<autotracking::AutotrackingCaptureGap>& gaps,
                                                          Instant asOf, Instant now);

// The length of the union of the intervals; touching ones join.
Duration timelineUnionLength(std::vector<autotracking::AutotrackingEvidenceInterval> intervals);

// tracking::ArgumentError "Summary days must be ordered and contiguous."
// unless each day follows the one before it.
void requireContiguousSummaryDays(const std::vector<CalendarDate>& days);

}  // namespace qv
