// The classified gaps of ProductionDayTimelineController's loaded day.
#include "base/time/time_zone.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"

namespace qv {

Instant ProductionDayTimelineController::wallClockOnDay(const CalendarDate& day, Duration timeOfDay) const {
  const auto micros = timeOfDay.count();
  const auto hours = micros / 3'600'000'000LL;
  const auto minutes = micros / 60'000'000LL - hours * 60;
  const auto seconds = micros / 1'000'000LL - (hours * 3600 + minutes * 60);
  const auto rest = micros % 1'000'000LL;
  return instantFromLocal(day.year, day.month, day.day, static_cast<int>(hours), static_cast<int>(minutes),
                          static_cast<int>(seconds), static_cast<int>(rest), TimeZone::local());
}

autotracking::AutotrackingDayWindow ProductionDayTimelineController::workingWindow() const {
  return autotracking::AutotrackingDayWindow(wallClockOnDay(selectedDay_, workingStart_),
                                             wallClockOnDay(selectedDay_, workingEnd_));
}

std::vector<ProductionTimelineGap> ProductionDayTimelineController::gaps() const {
  const autotracking::AutotrackingDayWindow day = window();
  std::vector<ProductionTimelineEvidenceInterval> unavailable;
  if (const auto state = captureState()) {
    for (const auto& gap : state->captureGaps) unavailable.push_back({gap.startedAt, gap.endedAt.value_or(day.end())});
  }
  std::vector<ProductionTimelineEvidenceInterval> idle;
  for (const auto& interval : confirmedIdleIntervals_) idle.push_back({interval.startAt, interval.endAt});
  const std::optional<Instant> projectedThrough =
      reviewFreshness_ ? std::optional(reviewFreshness_->projectedThrough) : std::nullopt;
  const autotracking::AutotrackingDayWindow working = workingWindow();
  return classifyTimelineGaps(day.end(), day.start(), unavailable, idle, projectedThrough, loadedSpans_, working.end(),
                              working.start());
}

}  // namespace qv
