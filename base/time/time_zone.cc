#include "base/time/time_zone.h"

#include <glib.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace qv {
namespace {

struct DateTimeUnref {
  void operator()(GDateTime* value) const { g_date_time_unref(value); }
};
using DateTimePtr = std::unique_ptr<GDateTime, DateTimeUnref>;

DateTimePtr dateTimeAt(Instant at, const TimeZone& zone) {
  std::int64_t seconds = at.seconds();
  DateTimePtr utc(g_date_time_new_from_unix_utc(seconds));
  if (!utc) throw std::out_of_range("The instant is outside the supported calendar range.");
  DateTimePtr shifted(g_date_time_add(utc.get(), at.micros() - seconds * 1000000));
  DateTimePtr local(g_date_time_to_timezone(shifted.get(), zone.get()));
  if (!local) throw std::out_of_range("The instant is outside the supported calendar range.");
  return local;
}

constexpr std::int64_t kSystemZoneRecheckMicros = 1000000;

Instant instantOf(GDateTime* value) {
  return Instant::fromSeconds(g_date_time_to_unix(value)) +
         Duration(g_date_time_get_microsecond(value));
}

}  // namespace

InvalidTimeZoneError::InvalidTimeZoneError(std::string_view identifier)
    : std::invalid_argument("Unknown time zone \"" + std::string(identifier) + "\"") {}

// GLib resolves /etc/localtime on every g_time_zone_new_local() while TZ is
// unset (about 10 us), which made local time the cost of every formatted
// instant. The zone is kept until TZ reads differently; without TZ, GLib is
// asked again at most once a second, so a relinked /etc/localtime (what
// timedatectl does) shows within a second. A file rewritten in place under
// the same name GLib itself never reloads.
TimeZone TimeZone::local() {
  static auto* mutex = new std::mutex();
  static auto* cachedFor = new std::optional<std::string>();
  static std::int64_t askedAt = 0;
  static GTimeZone* cached = nullptr;
  const char* tz = g_getenv("TZ");
  std::optional<std::string> current;
  if (tz != nullptr) current = tz;
  std::lock_guard lock(*mutex);
  const std::int64_t now = g_get_monotonic_time();
  const bool systemZoneDue = !current && now - askedAt >= kSystemZoneRecheckMicros;
  if (cached == nullptr || *cachedFor != current || systemZoneDue) {
    if (cached != nullptr) g_time_zone_unref(cached);
    cached = g_time_zone_new_local();
    *cachedFor = std::move(current);
    askedAt = now;
  }
  return TimeZone(g_time_zone_ref(cached));
}

TimeZone TimeZone::utc() { return TimeZone(g_time_zone_new_utc()); }

TimeZone TimeZone::named(std::string_view identifier) {
  std::string text(identifier);
  GTimeZone* zone = g_time_zone_new_identifier(text.c_str());
  if (zone == nullptr) throw InvalidTimeZoneError(identifier);
  return TimeZone(zone);
}

TimeZone::TimeZone(const TimeZone& other) : zone_(g_time_zone_ref(other.zone_)) {}

TimeZone& TimeZone::operator=(const TimeZone& other) {
  GTimeZone* previous = zone_;
  zone_ = g_time_zone_ref(other.zone_);
  g_time_zone_unref(previous);
  return *this;
}

TimeZone::~TimeZone() { g_time_zone_unref(zone_); }

std::string TimeZone::identifier() const { return g_time_zone_get_identifier(zone_); }

Duration TimeZone::offsetAt(Instant at) const {
  return Duration(g_date_time_get_utc_offset(dateTimeAt(at, *this).get()));
}

namespace {

constexpr std::int64_t floorDivide(std::int64_t value, std::int64_t by) {
  const std::int64_t quotient = value / by;
  return quotient * by > value ? quotient - 1 : quotient;
}

// Proleptic Gregorian date of a day counted from 1970-01-01, as GDateTime
// counts them (the civil-from-days algorithm).
void civilFromDays(std::int64_t days, int& year, int& month, int& day) {
  days += 719468;
  const std::int64_t era = floorDivide(days, 146097);
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

// Unix seconds of 0002-01-01 and 9998-12-31: between them no local time can
// leave GDateTime's calendar, so the fields need no GDateTime of their own.
constexpr std::int64_t kPlainCalendarFrom = -62104060800;
constexpr std::int64_t kPlainCalendarUntil = 253370678400;

}  // namespace

LocalDateTime toLocalDateTime(Instant at, const TimeZone& zone) {
  const std::int64_t utcSeconds = at.seconds();
  // What g_date_time_to_timezone does, without its three allocations: the
  // zone's offset for this UTC second, then plain calendar arithmetic.
  // Exports format tens of thousands of stamps.
  const gint interval = utcSeconds > kPlainCalendarFrom && utcSeconds < kPlainCalendarUntil
                            ? g_time_zone_find_interval(zone.get(), G_TIME_TYPE_UNIVERSAL, utcSeconds)
                            : -1;
  if (interval >= 0) {
    const std::int64_t offset = g_time_zone_get_offset(zone.get(), interval);
    const std::int64_t localSeconds = utcSeconds + offset;
    const std::int64_t days = floorDivide(localSeconds, 86400);
    const std::int64_t secondOfDay = localSeconds - days * 86400;
    LocalDateTime fields;
    civilFromDays(days, fields.year, fields.month, fields.day);
    fields.hour = static_cast<int>(secondOfDay / 3600);
    fields.minute = static_cast<int>(secondOfDay / 60 % 60);
    fields.second = static_cast<int>(secondOfDay % 60);
    fields.microsecond = static_cast<int>(at.micros() - utcSeconds * 1000000);
    // 1970-01-01 was a Thursday.
    fields.dayOfWeek = static_cast<int>((days % 7 + 7 + 3) % 7) + 1;
    fields.utcOffset = Duration(offset * 1000000);
    return fields;
  }
  DateTimePtr local = dateTimeAt(at, zone);
  GDateTime* value = local.get();
  LocalDateTime fields;
  // One civil-date conversion for the three, not one each.
  g_date_time_get_ymd(value, &fields.year, &fields.month, &fields.day);
  fields.hour = g_date_time_get_hour(value);
  fields.minute = g_date_time_get_minute(value);
  fields.second = g_date_time_get_second(value);
  fields.microsecond = g_date_time_get_microsecond(value);
  fields.dayOfWeek = g_date_time_get_day_of_week(value);
  fields.utcOffset = Duration(g_date_time_get_utc_offset(value));
  return fields;
}

Instant instantFromLocal(int year, int month, int day, int hour, int minute, int second,
                         int microsecond, const TimeZone& zone) {
  if (microsecond < 0 || microsecond > 999999) {
    throw std::invalid_argument("The microsecond must be within 0..999999.");
  }
  // Whole seconds only: GLib's double seconds would round the microseconds.
  DateTimePtr value(g_date_time_new(zone.get(), year, month, day, hour, minute, second));
  if (!value) throw std::invalid_argument("The fields name no valid local date and time.");
  return instantOf(value.get()) + Duration(microsecond);
}

Instant startOfLocalDay(Instant at, const TimeZone& zone) {
  return startOfLocalDayAfter(at, 0, zone);
}

Instant startOfLocalDayAfter(Instant at, int days, const TimeZone& zone) {
  LocalDateTime fields = toLocalDateTime(at, zone);
  DateTimePtr midnight(g_date_time_new(zone.get(), fields.year, fields.month, fields.day, 0, 0, 0));
  DateTimePtr target(g_date_time_add_days(midnight.get(), days));
  if (!target) throw std::out_of_range("The day is outside the supported calendar range.");
  // Adding days keeps the wall-clock time, so a target day still starts at 00:00.
  DateTimePtr start(g_date_time_new(zone.get(), g_date_time_get_year(target.get()),
                                    g_date_time_get_month(target.get()),
                                    g_date_time_get_day_of_month(target.get()), 0, 0, 0));
  return instantOf(start.get());
}

}  // namespace qv
