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

LocalDateTime toLocalDateTime(Instant at, const TimeZone& zone) {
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
