// A time zone from the system database (GLib's GTimeZone), and the local
// calendar fields of an instant in it. All local-time arithmetic goes through
// here so DST and odd offsets come from the zone data, never from our own sums.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/time/instant.h"

typedef struct _GTimeZone GTimeZone;

namespace qv {

class InvalidTimeZoneError : public std::invalid_argument {
 public:
  explicit InvalidTimeZoneError(std::string_view identifier);
};

class TimeZone {
 public:
  // The zone named by TZ (or the system's) at the time of the call. Without
  // TZ a change of /etc/localtime shows within a second.
  static TimeZone local();
  static TimeZone utc();
  // An IANA identifier such as "Europe/Berlin" or an offset such as "+05:30".
  static TimeZone named(std::string_view identifier);

  TimeZone(const TimeZone& other);
  TimeZone& operator=(const TimeZone& other);
  ~TimeZone();

  std::string identifier() const;
  // Local time minus UTC at `at`.
  Duration offsetAt(Instant at) const;

  GTimeZone* get() const { return zone_; }

 private:
  explicit TimeZone(GTimeZone* owned) : zone_(owned) {}

  GTimeZone* zone_;
};

// The wall-clock fields of an instant in a zone.
struct LocalDateTime {
  int year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  int dayOfWeek = 4;  // 1 = Monday .. 7 = Sunday
  Duration utcOffset{0};

  bool operator==(const LocalDateTime&) const = default;
};

LocalDateTime toLocalDateTime(Instant at, const TimeZone& zone);

// The instant at which the wall clock of `zone` shows these fields. As GLib
// resolves them, a time that a DST change skips becomes the end of the gap and
// a repeated time its second occurrence. Throws std::invalid_argument for
// fields that name no date or time.
Instant instantFromLocal(int year, int month, int day, int hour, int minute, int second,
                         int microsecond, const TimeZone& zone);

// Local midnight of the day that contains `at`.
Instant startOfLocalDay(Instant at, const TimeZone& zone);
// Local midnight `days` calendar days after the local day of `at`; a day is 23,
// 24 or 25 hours long depending on DST.
Instant startOfLocalDayAfter(Instant at, int days, const TimeZone& zone);

}  // namespace qv
