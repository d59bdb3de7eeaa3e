#include "quillvane/utils/time_utils.h"

#include <unicode/simpletz.h>
#include <unicode/smpdtfmt.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "base/text/join.h"
#include "quillvane/utils/kept_date_formats.h"

namespace qv {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kMicrosPerDay = kSecondsPerDay * kMicrosPerSecond;
constexpr std::int64_t kMicrosPerHour = 3600 * kMicrosPerSecond;

// Formats with a fixed-offset zone equal to the one in force at `at`, so the
// zone data comes from GLib (which follows TZ) rather than ICU's own cache.
std::string formatAt(icu::SimpleDateFormat& format, Instant at, Duration offset) {
  auto offsetMillis = static_cast<std::int32_t>(offset.count() / 1000);
  format.setTimeZone(icu::SimpleTimeZone(offsetMillis, icu::UnicodeString("local")));
  icu::UnicodeString text;
  format.format(static_cast<UDate>(at.millis()), text);
  std::string result;
  text.toUTF8String(result);
  return result;
}

Duration offsetOf(DateTime at) {
  return at.isUtc() ? Duration(0) : TimeZone::local().offsetAt(at.instant());
}

// The local-time texts: the kept formats of this thread and locale.
std::string formatKept(const char* spec, KeptFormatKind kind, Instant at, Duration offset) {
  return formatAt(keptDateFormat(spec, kind), at, offset);
}

// Days, hours and minutes as formatDuration counts them; `secondsLeft` is what
// remains below the minute.
struct DurationParts {
  std::vector<std::string> parts;
  std::int64_t secondsLeft = 0;
};

DurationParts durationParts(Duration value) {
  std::int64_t micros = value.count();
  DurationParts result;
  std::int64_t days = micros / kMicrosPerDay;
  if (days != 0) result.parts.push_back(std::to_string(std::llabs(days)) + "d");
  std::int64_t secs = micros / kMicrosPerSecond - days * kSecondsPerDay;
  std::int64_t hours = secs / 3600;
  if (!result.parts.empty() || hours != 0) result.parts.push_back(std::to_string(std::llabs(hours)) + "h");
  std::int64_t minutes = (secs - hours * 3600) / 60;
  if (!result.parts.empty() || minutes != 0) result.parts.push_back(std::to_string(std::llabs(minutes)) + "m");
  result.secondsLeft = secs - hours * 3600 - minutes * 60;
  return result;
}

std::int64_t civilDay(const LocalDateTime& fields) {
  using namespace std::chrono;
  sys_days day{year{fields.year} / month{static_cast<unsigned>(fields.month)} /
               std::chrono::day{static_cast<unsigned>(fields.day)}};
  return day.time_since_epoch().count();
}

Instant offsetBoundary(Instant earlier, Instant later, const TimeZone& zone) {
  Duration target = zone.offsetAt(later);
  if (zone.offsetAt(earlier) == target) return earlier;
  std::int64_t low = earlier.micros();
  std::int64_t high = later.micros();
  while (high - low > 1) {
    std::int64_t mid = low + (high - low) / 2;
    if (zone.offsetAt(Instant::fromMicros(mid)) == target) {
      high = mid;
    } else {
      low = mid;
    }
  }
  return Instant::fromMicros(high);
}

Duration elapsedInLocalHour(const LocalDateTime& fields) {
  return std::chrono::minutes(fields.minute) + std::chrono::seconds(fields.second) +
         Duration(fields.microsecond);
}

}  // namespace

LocalDateTime DateTime::fields() const {
  return toLocalDateTime(instant_, utc_ ? TimeZone::utc() : TimeZone::local());
}

Duration TimeUtils::duration(DateTime start, std::optional<DateTime> end, bool useSeconds, const Clock& clock) {
  Instant until = end ? end->instant() : clock.now();
  Duration exact = until - start.instant();
  return useSeconds ? exact : roundedDuration(exact);
}

Duration TimeUtils::roundedDuration(Duration value) {
  std::int64_t seconds = value.count() / kMicrosPerSecond;
  // Ceiling of seconds / 60; for negative values that is truncation.
  std::int64_t minutes = seconds >= 0 ? (seconds + 59) / 60 : seconds / 60;
  return std::chrono::minutes(minutes);
}

std::string TimeUtils::formatDuration(Duration value, bool useSeconds) {
  DurationParts counted = durationParts(value);
  if (useSeconds) {
    counted.parts.push_back(std::to_string(std::llabs(counted.secondsLeft)) + "s");
  } else if (counted.parts.empty()) {
    counted.parts.push_back("0m");
  }
  std::string text = qv::text::joinTexts(counted.parts, " ");
  return value.count() < 0 ? "-" + text : text;
}

std::string TimeUtils::formatDurationColon(Duration value) {
  DurationParts counted = durationParts(value);
  if (counted.parts.empty()) counted.parts.push_back("0m");
  std::string text = qv::text::joinTexts(counted.parts, ":");
  return value.count() < 0 ? "-" + text : text;
}

std::string TimeUtils::durationFormatted(DateTime start, std::optional<DateTime> end, bool useSeconds,
                                         const Clock& clock) {
  return formatDuration(duration(start, end, useSeconds, clock), useSeconds);
}

DateTime TimeUtils::roundDateTime(DateTime at) {
  Instant whole = Instant::fromSeconds(at.instant().seconds());
  return at.isUtc() ? DateTime::utc(whole) : DateTime::local(whole);
}

std::string TimeUtils::epochEntityLabel(std::optional<DateTime> start, std::optional<DateTime> end) {
  if (!start) throw std::invalid_argument("start is mandatory");
  std::string from = formatKept("HH:mm", KeptFormatKind::zonedPattern, start->instant(), offsetOf(*start));
  if (!end) return from + " - currently tracking";
  return from + " - " + formatKept("HH:mm", KeptFormatKind::zonedPattern, end->instant(), offsetOf(*end));
}

bool TimeUtils::isNullTime(std::optional<DateTime> value) {
  if (!value) return true;
  LocalDateTime fields = value->fields();
  return fields.hour == 0 && fields.minute == 0;
}

bool TimeUtils::isNullTime(std::optional<TimeOfDay> value) {
  return !value || (value->hour == 0 && value->minute == 0);
}

std::string formatLocalClock(Instant at) {
  return formatKept("HH:mm", KeptFormatKind::zonedPattern, at, TimeZone::local().offsetAt(at)) + " (" +
         formatLocalOffset(at) + ")";
}

std::string formatLocalOffset(Instant at) {
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(TimeZone::local().offsetAt(at)).count();
  auto magnitude = std::llabs(minutes);
  auto twoDigits = [](long long value) { return (value < 10 ? "0" : "") + std::to_string(value); };
  return std::string("UTC") + (minutes < 0 ? "-" : "+") + twoDigits(magnitude / 60) + ":" +
         twoDigits(magnitude % 60);
}

std::string formatLocalDayLabel(Instant at, const Clock& clock) {
  TimeZone zone = TimeZone::local();
  LocalDateTime day = toLocalDateTime(at, zone);
  LocalDateTime today = toLocalDateTime(clock.now(), zone);
  std::int64_t daysAgo = civilDay(today) - civilDay(day);
  if (daysAgo == 0) return "Today";
  if (daysAgo == 1) return "Yesterday";
  if (daysAgo >= 2 && daysAgo <= 6) return formatKept("EEEE", KeptFormatKind::zonedSkeleton, at, day.utcOffset);
  if (day.year == today.year) return formatKept("MMMMd", KeptFormatKind::zonedSkeleton, at, day.utcOffset);
  return formatKept("yMMMMd", KeptFormatKind::zonedSkeleton, at, day.utcOffset);
}

Instant floorLocalHour(Instant at) {
  TimeZone zone = TimeZone::local();
  Instant candidate = at - elapsedInLocalHour(toLocalDateTime(at, zone));
  return offsetBoundary(candidate, at, zone);
}

Instant ceilLocalHour(Instant at) {
  TimeZone zone = TimeZone::local();
  Duration elapsed = elapsedInLocalHour(toLocalDateTime(at, zone));
  if (elapsed.count() == 0) return at;
  Instant candidate = at + (Duration(kMicrosPerHour) - elapsed);
  if (zone.offsetAt(at) == zone.offsetAt(candidate)) return candidate;
  return offsetBoundary(at, candidate, zone);
}

}  // namespace qv
