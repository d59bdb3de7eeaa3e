#include "quillvane/screens/tracker/timeline/timeline_period_selection.h"

#include <glib.h>

#include <algorithm>

#include "base/time/time_zone.h"

namespace qv {
namespace {

GDate* gdateOf(CalendarDate date) {
  return g_date_new_dmy(static_cast<GDateDay>(date.day), static_cast<GDateMonth>(date.month),
                        static_cast<GDateYear>(date.year));
}

// Year and month with the month carried into the year (month 13 is January
// of the next year, month 0 December of the one before).
CalendarDate firstOfMonth(int year, int month) {
  const int zeroBased = month - 1;
  const int carry = zeroBased >= 0 ? zeroBased / 12 : -((11 - zeroBased) / 12);
  return {year + carry, zeroBased - carry * 12 + 1, 1};
}

int daysInMonth(CalendarDate first) {
  return g_date_get_days_in_month(static_cast<GDateMonth>(first.month), static_cast<GDateYear>(first.year));
}

const char kMiddleDot[] = " \u00B7 ";
const char kEnDash[] = "\u2013";

}  // namespace

CalendarDate calendarDayOffset(CalendarDate date, int days) { return date.plusDays(days); }

int calendarWeekday(CalendarDate date) {
  GDate* day = gdateOf(date);
  const int weekday = static_cast<int>(g_date_get_weekday(day));
  g_date_free(day);
  return weekday;
}

Instant localMidnight(CalendarDate date) {
  return instantFromLocal(date.year, date.month, date.day, 0, 0, 0, 0, TimeZone::local());
}

CalendarDate localDateOf(DateTime at) { return CalendarDate::of(at.toLocal()); }

TimelinePeriodSelection::TimelinePeriodSelection(TimelineResolution resolution, CalendarDate anchor,
                                                 int firstDayOfWeek)
    : resolution_(resolution), anchor_(anchor), firstDayOfWeek_(firstDayOfWeek) {
  if (firstDayOfWeek < 1 || firstDayOfWeek > 7) throw std::invalid_argument("The first day of the week is 1 to 7.");
}

TimelinePeriodSelection::TimelinePeriodSelection(TimelineResolution resolution, DateTime at, int firstDayOfWeek)
    : TimelinePeriodSelection(resolution, localDateOf(at), firstDayOfWeek) {}

CalendarDate TimelinePeriodSelection::start() const {
  switch (resolution_) {
    case TimelineResolution::day:
      return anchor_;
    case TimelineResolution::week: {
      const int back = ((calendarWeekday(anchor_) - firstDayOfWeek_) % 7 + 7) % 7;
      return calendarDayOffset(anchor_, -back);
    }
    case TimelineResolution::month:
      return {anchor_.year, anchor_.month, 1};
  }
  return anchor_;
}

CalendarDate TimelinePeriodSelection::endExclusive() const {
  switch (resolution_) {
    case TimelineResolution::day:
      return calendarDayOffset(anchor_, 1);
    case TimelineResolution::week:
      return calendarDayOffset(start(), 7);
    case TimelineResolution::month:
      return firstOfMonth(anchor_.year, anchor_.month + 1);
  }
  return anchor_;
}

std::vector<CalendarDate> TimelinePeriodSelection::weekDays() const {
  std::vector<CalendarDate> days;
  const CalendarDate first = start();
  for (int i = 0; i < 7; ++i) days.push_back(calendarDayOffset(first, i));
  return days;
}

std::vector<CalendarDate> TimelinePeriodSelection::monthGridDays() const {
  const TimelinePeriodSelection firstWeek(TimelineResolution::week, CalendarDate{anchor_.year, anchor_.month, 1},
                                          firstDayOfWeek_);
  const CalendarDate first = firstWeek.start();
  std::vector<CalendarDate> days;
  days.reserve(42);
  for (int i = 0; i < 42; ++i) days.push_back(calendarDayOffset(first, i));
  return days;
}

std::vector<CalendarDate> TimelinePeriodSelection::summaryDays() const {
  switch (resolution_) {
    case TimelineResolution::day:
      return {};
    case TimelineResolution::week:
      return weekDays();
    case TimelineResolution::month:
      return monthGridDays();
  }
  return {};
}

bool TimelinePeriodSelection::contains(CalendarDate date) const { return date >= start() && date < endExclusive(); }

TimelinePeriodSelection TimelinePeriodSelection::withAnchor(CalendarDate anchor) const {
  return {resolution_, anchor, firstDayOfWeek_};
}

TimelinePeriodSelection TimelinePeriodSelection::withResolution(TimelineResolution resolution) const {
  return {resolution, anchor_, firstDayOfWeek_};
}

TimelinePeriodSelection TimelinePeriodSelection::shifted(int periods) const {
  switch (resolution_) {
    case TimelineResolution::day:
      return withAnchor(calendarDayOffset(anchor_, periods));
    case TimelineResolution::week:
      return withAnchor(calendarDayOffset(anchor_, 7 * periods));
    case TimelineResolution::month:
      return withAnchor(shiftedMonth(periods));
  }
  return *this;
}

CalendarDate TimelinePeriodSelection::shiftedMonth(int delta) const {
  CalendarDate target = firstOfMonth(anchor_.year, anchor_.month + delta);
  target.day = std::min(std::max(anchor_.day, 1), daysInMonth(target));
  return target;
}

std::string TimelinePeriodSelection::weekRangeLabel(bool compact) const {
  const CalendarDate first = start();
  const CalendarDate last = calendarDayOffset(endExclusive(), -1);
  if (first.year != last.year) {
    // Four-digit years even when compact: "Dec 27, 26" reads as two days of December.
    return formatDatePattern(first, "MMM d, y") + kEnDash + formatDatePattern(last, "MMM d, y");
  }
  if (first.month != last.month) {
    return formatDatePattern(first, "MMM d") + kEnDash + formatDatePattern(last, compact ? "MMM d" : "MMM d, y");
  }
  return formatDatePattern(first, "MMM d") + kEnDash + formatDatePattern(last, compact ? "d" : "d, y");
}

std::string TimelinePeriodSelection::title(bool compact) const {
  switch (resolution_) {
    case TimelineResolution::day:
      return std::string("Day") + kMiddleDot + formatDatePattern(anchor_, compact ? "MMM d" : "EEE, MMM d");
    case TimelineResolution::week:
      return std::string("Week") + kMiddleDot + weekRangeLabel(compact);
    case TimelineResolution::month:
      return std::string("Month") + kMiddleDot + formatDatePattern(anchor_, compact ? "MMM y" : "MMMM y");
  }
  return {};
}

std::string TimelinePeriodSelection::destinationLabel(const std::string& prefix) const {
  std::string full = title();
  const std::size_t dot = full.find(kMiddleDot);
  if (dot != std::string::npos) full.replace(dot, sizeof(kMiddleDot) - 1, ", ");
  return prefix + " " + full;
}

}  // namespace qv

std::size_t std::hash<qv::TimelinePeriodSelection>::operator()(const qv::TimelinePeriodSelection& selection) const
    noexcept {
  const qv::CalendarDate anchor = selection.anchor();
  std::size_t seed = static_cast<std::size_t>(selection.resolution());
  for (const int field : {anchor.year, anchor.month, anchor.day, selection.firstDayOfWeek()}) {
    seed ^= std::hash<int>{}(field) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}
