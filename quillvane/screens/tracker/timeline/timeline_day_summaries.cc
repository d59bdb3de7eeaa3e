#include "quillvane/screens/tracker/timeline/timeline_day_summaries.h"

#include <algorithm>
#include <utility>

#include "base/time/time_zone.h"
#include "quillvane/screens/tracker/timeline/timeline_period_selection.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "tracking_contracts/errors.h"

namespace qv {

using autotracking::AutotrackingCaptureGap;
using autotracking::AutotrackingEvidenceInterval;
using autotracking::AutotrackingRangeSummaryInputs;
using autotracking::AutotrackingSummaryWindow;

namespace {

using Intervals = std::vector<AutotrackingEvidenceInterval>;

std::optional<AutotrackingEvidenceInterval> clipped(const AutotrackingEvidenceInterval& interval, Instant low,
                                                    Instant high) {
  const Instant start = std::max(interval.startAt, low);
  const Instant end = std::min(interval.endAt, high);
  if (!(start < end)) return std::nullopt;
  return AutotrackingEvidenceInterval{start, end};
}

// Each day's clipped intervals, in the list's own order. `bounds` holds the
// local midnights of the days and of the day after the last, ascending, so
// every interval is only cut against the days it reaches.
std::vector<Intervals> byDay(const Intervals& intervals, const std::vector<Instant>& bounds) {
  const std::size_t dayCount = bounds.size() - 1;
  std::vector<Intervals> days(dayCount);
  for (const AutotrackingEvidenceInterval& interval : intervals) {
    auto after = std::upper_bound(bounds.begin(), bounds.end(), interval.startAt);
    std::size_t index = after == bounds.begin() ? 0 : static_cast<std::size_t>(after - bounds.begin()) - 1;
    for (; index < dayCount && bounds[index] < interval.endAt; ++index) {
      if (auto piece = clipped(interval, bounds[index], bounds[index + 1])) days[index].push_back(*piece);
    }
  }
  return days;
}

Intervals outagesOf(const std::vector<AutotrackingCaptureGap>& gaps, Instant asOf) {
  Intervals outages;
  for (const AutotrackingCaptureGap& gap : gaps) outages.push_back({gap.startedAt, gap.endedAt.value_or(asOf)});
  return outages;
}

void addPortions(std::vector<TimelineSummaryPortion>& portions, TimelineSummaryPortionKind kind,
                 const Intervals& dayIntervals, Instant stripStart, Instant stripEnd) {
  for (const AutotrackingEvidenceInterval& interval : dayIntervals) {
    if (auto piece = clipped(interval, stripStart, stripEnd)) portions.push_back({kind, piece->startAt, piece->endAt});
  }
}

// The day's inputs, each already clipped to the day.
struct DayInputs {
  const Intervals& accepted;
  const Intervals& suggested;
  const Intervals& breaks;
  const Intervals& idle;
  const Intervals& choices;
  const Intervals& outages;
};

TimelineDayCoverage coverageOf(CalendarDate day, CalendarDate today, Instant dayEnd, const DayInputs& inputs,
                               const std::optional<autotracking::AutotrackingProjectionFreshness>& freshness,
                               Instant asOf) {
  if (!inputs.outages.empty()) return TimelineDayCoverage::captureOutage;
  if (day > today || !freshness || freshness->projectedThrough < asOf) return TimelineDayCoverage::unknown;
  if (day == today) return asOf < dayEnd ? TimelineDayCoverage::partial : TimelineDayCoverage::known;
  return TimelineDayCoverage::known;
}

TimelineDaySummary summaryOf(CalendarDate day, Instant dayEnd, const DayInputs& inputs,
                             const AutotrackingRangeSummaryInputs& range, Instant asOf, CalendarDate today) {
  TimelineDaySummary summary;
  summary.day = day;
  const TimeZone zone = TimeZone::local();
  const auto wallClock = [&](Duration sinceMidnight) {
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(sinceMidnight);
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(sinceMidnight - hours);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceMidnight - hours - minutes);
    return instantFromLocal(day.year, day.month, day.day, static_cast<int>(hours.count()),
                            static_cast<int>(minutes.count()), static_cast<int>(seconds.count()), 0, zone);
  };
  summary.stripStart = wallClock(ProductionTimelineDaySummarySource::kWorkdayStart);
  summary.stripEnd = wallClock(ProductionTimelineDaySummarySource::kWorkdayEnd);
  summary.coverage = coverageOf(day, today, dayEnd, inputs, range.freshness, asOf);
  addPortions(summary.portions, TimelineSummaryPortionKind::acceptedWork, inputs.accepted, summary.stripStart,
              summary.stripEnd);
  addPortions(summary.portions, TimelineSummaryPortionKind::suggestedWork, inputs.suggested, summary.stripStart,
              summary.stripEnd);
  addPortions(summary.portions, TimelineSummaryPortionKind::breakTime, inputs.breaks, summary.stripStart,
              summary.stripEnd);
  addPortions(summary.portions, TimelineSummaryPortionKind::confirmedIdle, inputs.idle, summary.stripStart,
              summary.stripEnd);
  summary.acceptedDuration = timelineUnionLength(inputs.accepted);
  summary.suggestedDuration = timelineUnionLength(inputs.suggested);
  summary.breakDuration = timelineUnionLength(inputs.breaks);
  summary.confirmedIdleDuration = timelineUnionLength(inputs.idle);
  summary.captureOutageDuration = timelineUnionLength(inputs.outages);
  summary.unresolvedSuggestionCount = static_cast<int>(inputs.suggested.size());
  summary.activityChoiceCount = static_cast<int>(inputs.choices.size());
  summary.isToday = day == today;
  return summary;
}

}  // namespace

Duration timelineUnionLength(Intervals intervals) {
  if (intervals.empty()) return Duration{0};
  std::sort(intervals.begin(), intervals.end(),
            [](const auto& a, const auto& b) { return a.startAt < b.startAt; });
  Duration total{0};
  Instant runStart = intervals.front().startAt;
  Instant runEnd = intervals.front().endAt;
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    const AutotrackingEvidenceInterval& next = intervals[i];
    if (runEnd < next.startAt) {
      total += runEnd - runStart;
      runStart = next.startAt;
      runEnd = next.endAt;
    } else if (next.endAt > runEnd) {
      runEnd = next.endAt;
    }
  }
  return total + (runEnd - runStart);
}

void requireContiguousSummaryDays(const std::vector<CalendarDate>& days) {
  for (std::size_t i = 1; i < days.size(); ++i) {
    if (days[i] != calendarDayOffset(days[i - 1], 1)) {
      throw tracking::ArgumentError("Summary days must be ordered and contiguous.");
    }
  }
}

std::vector<TimelineDaySummary> buildTimelineDaySummaries(const std::vector<CalendarDate>& days,
                                                          const AutotrackingRangeSummaryInputs& inputs,
                                                          const std::vector<AutotrackingCaptureGap>& gaps,
                                                          Instant asOf, Instant now) {
  if (days.empty()) return {};
  std::vector<Instant> bounds;
  bounds.reserve(days.size() + 1);
  for (const CalendarDate& day : days) bounds.push_back(localMidnight(day));
  bounds.push_back(localMidnight(calendarDayOffset(days.back(), 1)));

  const std::vector<Intervals> accepted = byDay(inputs.committedWork, bounds);
  const std::vector<Intervals> suggested = byDay(inputs.suggestedWork, bounds);
  const std::vector<Intervals> breaks = byDay(inputs.breaks, bounds);
  const std::vector<Intervals> idle = byDay(inputs.confirmedIdle, bounds);
  const std::vector<Intervals> choices = byDay(inputs.unresolvedHiddenActivity, bounds);
  const std::vector<Intervals> outages = byDay(outagesOf(gaps, asOf), bounds);

  const CalendarDate today = CalendarDate::of(DateTime::local(now));
  std::vector<TimelineDaySummary> summaries;
  summaries.reserve(days.size());
  for (std::size_t i = 0; i < days.size(); ++i) {
    const DayInputs day{accepted[i], suggested[i], breaks[i], idle[i], choices[i], outages[i]};
    summaries.push_back(summaryOf(days[i], bounds[i + 1], day, inputs, asOf, today));
  }
  return summaries;
}

ProductionTimelineDaySummarySource::ProductionTimelineDaySummarySource(
    std::shared_ptr<autotracking::AutotrackingReviewService> review, const TimelineRuntimeState* runtimeState,
    const Clock& clock)
    : review_(std::move(review)), runtimeState_(runtimeState), clock_(clock) {}

Task<TimelineSummaryRangeResult> ProductionTimelineDaySummarySource::loadRange(std::vector<CalendarDate> days) {
  if (days.empty()) co_return TimelineSummaryRangeResult{};
  requireContiguousSummaryDays(days);
  const AutotrackingSummaryWindow window(localMidnight(days.front()), localMidnight(calendarDayOffset(days.back(), 1)));
  const Instant now = clock_.now();
  const Instant asOf = std::clamp(now, window.start(), window.end());
  std::shared_ptr<autotracking::AutotrackingReviewService> review = review_;
  AutotrackingRangeSummaryInputs inputs = co_await review->readRangeSummaryInputs(asOf, window);
  std::vector<AutotrackingCaptureGap> gaps;
  if (runtimeState_ != nullptr && runtimeState_->value()) gaps = runtimeState_->value()->captureGaps;
  TimelineSummaryRangeResult result;
  result.days = buildTimelineDaySummaries(days, inputs, gaps, asOf, now);
  result.timing = std::move(inputs.timing);
  co_return result;
}

}  // namespace qv
