// The texts of the picker buttons and the typed inputs of their dialogs: a
// date by the skeleton "yMd" and a clock time in the default locale's short
// form, and the reverse parses the typed inputs need; and the timeline's days
// by pattern or skeleton.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "quillvane/utils/time_utils.h"

namespace qv {

// A calendar day without a time or a zone.
struct CalendarDate {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31

  // The day `at` falls on in its own zone.
  static CalendarDate of(DateTime at);
  // Whole calendar days later (earlier when negative).
  CalendarDate plusDays(int days) const;

  auto operator<=>(const CalendarDate&) const = default;
};

// "12/14/2025" in English (United States).
std::string formatDateYMd(CalendarDate date);
// A day by an ICU pattern ("MMM d") or skeleton ("yMMMEd") in the default
// locale.
std::string formatDatePattern(CalendarDate date, const char* pattern);
std::string formatDateSkeleton(CalendarDate date, const char* skeleton);
// A wall-clock time on that day (no zone: the fields as they read) by a skeleton.
std::string formatWallClockSkeleton(CalendarDate date, int secondOfDay, const char* skeleton);
// The typed form of formatDateYMd read back; none when it names no day.
std::optional<CalendarDate> parseDateYMd(std::string_view text);

// Whether the default locale writes its short times on a 24-hour clock.
bool localeUses24HourClock();
// "9:05 AM" on a 12-hour clock, "09:05" on a 24-hour one.
std::string formatShortTime(TimeOfDay time, bool twentyFourHour);
// A typed clock time: "9:05 AM" or "21:05"; none when it names no time.
std::optional<TimeOfDay> parseShortTime(std::string_view text);

}  // namespace qv
