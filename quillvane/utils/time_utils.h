// The time texts and roundings every screen shares, so one instant or one
// Epoch reads the same everywhere. All functions are pure functions of their
// arguments, the clock they are handed and the local zone (TZ); dates and
// clock times are rendered through ICU in its default locale.
#pragma once

#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/time/instant.h"
#include "base/time/time_zone.h"

namespace qv {

// An instant together with the zone its calendar fields are read in: UTC, or
// the local zone as TZ names it at the time of reading.
class DateTime {
 public:
  static DateTime utc(Instant at) { return DateTime(at, true); }
  static DateTime local(Instant at) { return DateTime(at, false); }

  Instant instant() const { return instant_; }
  bool isUtc() const { return utc_; }
  DateTime toUtc() const { return utc(instant_); }
  DateTime toLocal() const { return local(instant_); }

  // Year, month, day, hour, ... in the instant's own zone.
  LocalDateTime fields() const;

  bool operator==(const DateTime&) const = default;

 private:
  DateTime(Instant at, bool utc) : instant_(at), utc_(utc) {}

  Instant instant_;
  bool utc_ = false;
};

// A clock time without a date.
struct TimeOfDay {
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  bool operator==(const TimeOfDay&) const = default;
};

class TimeUtils {
 public:
  // From start to end, an absent end meaning now. Rounded up to whole minutes
  // (roundedDuration) unless useSeconds asks for the exact difference.
  static Duration duration(DateTime start, std::optional<DateTime> end, bool useSeconds = false,
                           const Clock& clock = SystemClock::instance());
  // Whole seconds (toward zero), then minutes rounded up: 30 s and 60.5 s are
  // one minute, 61 s two, -90 s minus one.
  static Duration roundedDuration(Duration value);

  // "1d 0h 5m", "1h 30m", "0m"; with seconds "1h 30m 0s", "0s".
  static std::string formatDuration(Duration value, bool useSeconds = false);
  // The CSV form of formatDuration: "1d:0h:5m", "1h:30m", "0m"; never seconds.
  static std::string formatDurationColon(Duration value);
  static std::string durationFormatted(DateTime start, std::optional<DateTime> end, bool useSeconds = false,
                                       const Clock& clock = SystemClock::instance());

  // The start of the instant's second, in the same zone.
  static DateTime roundDateTime(DateTime at);

  // "09:00 - 10:30", or "09:00 - currently tracking" without an end; each time
  // in the zone it carries. Throws std::invalid_argument("start is mandatory")
  // without a start.
  static std::string epochEntityLabel(std::optional<DateTime> start, std::optional<DateTime> end);

  // Whether a value stands for a time not chosen yet: absent, or at hh:mm
  // 00:00 (seconds are not looked at).
  static bool isNullTime(std::nullopt_t) { return true; }
  static bool isNullTime(std::optional<DateTime> value);
  static bool isNullTime(std::optional<TimeOfDay> value);
};

// "14:05 (UTC+02:00)": the local clock time and the offset in force then.
std::string formatLocalClock(Instant at);
// "UTC+05:30", "UTC-03:00", "UTC+00:00": the local offset in force at `at`.
std::string formatLocalOffset(Instant at);
// "Today", "Yesterday", a weekday for two to six days ago, else the month and
// day, with the year when it is not the current one.
std::string formatLocalDayLabel(Instant at, const Clock& clock = SystemClock::instance());
// The start of the local hour that contains `at`; when the hour began before
// an offset change, the change itself.
Instant floorLocalHour(Instant at);
// The next local full hour (`at` itself when on the hour), or an offset change
// that comes first.
Instant ceilLocalHour(Instant at);

}  // namespace qv
