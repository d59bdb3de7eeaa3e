// The period the timeline view shows: one local day, a week or a calendar
// month, anchored on a local calendar date and carrying the weekday weeks
// begin on. An immutable value; every derived period keeps the first day of
// the week. All arithmetic works on calendar fields, so every boundary is a
// local midnight whatever daylight saving does in between.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/time/instant.h"
#include "quillvane/utils/date_time_text.h"
#include "quillvane/utils/time_utils.h"

namespace qv {

enum class TimelineResolution { day, week, month };

// The date `days` calendar days after `date` (before it when negative).
CalendarDate calendarDayOffset(CalendarDate date, int days);
// 1 (Monday) .. 7 (Sunday).
int calendarWeekday(CalendarDate date);
// Local midnight of the date, in the current zone.
Instant localMidnight(CalendarDate date);
// The local date of `at`, its time of day dropped.
CalendarDate localDateOf(DateTime at);

class TimelinePeriodSelection {
 public:
  // `firstDayOfWeek` 1 (Monday) .. 7 (Sunday); std::invalid_argument otherwise.
  TimelinePeriodSelection(TimelineResolution resolution, CalendarDate anchor, int firstDayOfWeek);
  // The anchor is the local date of `at`.
  TimelinePeriodSelection(TimelineResolution resolution, DateTime at, int firstDayOfWeek);

  TimelineResolution resolution() const { return resolution_; }
  CalendarDate anchor() const { return anchor_; }
  int firstDayOfWeek() const { return firstDayOfWeek_; }

  CalendarDate start() const;
  CalendarDate endExclusive() const;
  // start, start + 1, ..., start + 6, for any resolution.
  std::vector<CalendarDate> weekDays() const;
  // The 42 days of the anchor's month grid, from the week start of its first.
  std::vector<CalendarDate> monthGridDays() const;
  // Its week days for a week, its month grid for a month, none for a day.
  std::vector<CalendarDate> summaryDays() const;
  bool contains(CalendarDate date) const;
  bool contains(DateTime at) const { return contains(localDateOf(at)); }

  TimelinePeriodSelection withAnchor(CalendarDate anchor) const;
  TimelinePeriodSelection withAnchor(DateTime at) const { return withAnchor(localDateOf(at)); }
  TimelinePeriodSelection withResolution(TimelineResolution resolution) const;
  TimelinePeriodSelection next() const { return shifted(1); }
  TimelinePeriodSelection previous() const { return shifted(-1); }

  // "Week · Jan 11–17, 2026" (compact: "Week · Jan 11–17"), in the current
  // locale's month and weekday names.
  std::string title(bool compact = false) const;
  // "Previous Week, Jan 4–10, 2026": prefix, a blank and the full title
  // with its first " · " made ", ".
  std::string destinationLabel(const std::string& prefix) const;

  friend bool operator==(const TimelinePeriodSelection&, const TimelinePeriodSelection&) = default;

 private:
  TimelinePeriodSelection shifted(int periods) const;
  CalendarDate shiftedMonth(int delta) const;
  std::string weekRangeLabel(bool compact) const;

  TimelineResolution resolution_;
  CalendarDate anchor_;
  int firstDayOfWeek_;
};

}  // namespace qv

template <>
struct std::hash<qv::TimelinePeriodSelection> {
  std::size_t operator()(const qv::TimelinePeriodSelection& selection) const noexcept;
};
