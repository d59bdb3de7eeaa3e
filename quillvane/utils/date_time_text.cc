#include "quillvane/utils/date_time_text.h"

#include <glib.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <stdexcept>
#include <string>

#include "quillvane/utils/kept_date_formats.h"

namespace qv {
namespace {

constexpr double kMillisPerDay = 86400000.0;

icu::SimpleDateFormat& formatFor(const char* spec, KeptFormatKind kind = KeptFormatKind::skeleton) {
  return keptDateFormat(spec, kind);
}

std::string formatted(icu::SimpleDateFormat& format, UDate at) {
  icu::UnicodeString text;
  format.format(at, text);
  std::string result;
  text.toUTF8String(result);
  return result;
}

std::optional<UDate> parsed(icu::SimpleDateFormat& format, std::string_view text) {
  icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  plainBlanks(input);
  input.trim();
  if (input.isEmpty()) return std::nullopt;
  format.setLenient(false);
  UErrorCode status = U_ZERO_ERROR;
  format.setBooleanAttribute(UDAT_PARSE_ALLOW_WHITESPACE, true, status);
  icu::ParsePosition position(0);
  UDate at = format.parse(input, position);
  if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
  return at;
}

UDate utcMillisOf(CalendarDate date) {
  GDate* day = g_date_new_dmy(static_cast<GDateDay>(date.day), static_cast<GDateMonth>(date.month),
                              static_cast<GDateYear>(date.year));
  double julian = g_date_get_julian(day);
  g_date_free(day);
  // Julian day 1 of GLib is 0001-01-01; 1970-01-01 is day 719163.
  return (julian - 719163.0) * kMillisPerDay;
}

}  // namespace

CalendarDate CalendarDate::of(DateTime at) {
  LocalDateTime fields = at.fields();
  return {fields.year, fields.month, fields.day};
}

CalendarDate CalendarDate::plusDays(int days) const {
  GDate* date = g_date_new_dmy(static_cast<GDateDay>(day), static_cast<GDateMonth>(month),
                               static_cast<GDateYear>(year));
  if (days >= 0) {
    g_date_add_days(date, static_cast<guint>(days));
  } else {
    g_date_subtract_days(date, static_cast<guint>(-days));
  }
  CalendarDate result{g_date_get_year(date), g_date_get_month(date), g_date_get_day(date)};
  g_date_free(date);
  return result;
}

std::string formatDateYMd(CalendarDate date) { return formatted(formatFor("yMd"), utcMillisOf(date)); }

std::string formatDatePattern(CalendarDate date, const char* pattern) {
  return formatted(formatFor(pattern, KeptFormatKind::pattern), utcMillisOf(date));
}

std::string formatDateSkeleton(CalendarDate date, const char* skeleton) {
  return formatted(formatFor(skeleton), utcMillisOf(date));
}

std::string formatWallClockSkeleton(CalendarDate date, int secondOfDay, const char* skeleton) {
  return formatted(formatFor(skeleton), utcMillisOf(date) + secondOfDay * 1000.0);
}

std::optional<CalendarDate> parseDateYMd(std::string_view text) {
  std::optional<UDate> at = parsed(formatFor("yMd", KeptFormatKind::parsing), text);
  if (!at) return std::nullopt;
  DateTime day = DateTime::utc(Instant::fromMillis(static_cast<std::int64_t>(*at)));
  return CalendarDate::of(day);
}

bool localeUses24HourClock() {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString pattern;
  try {
    pattern = keptPatternGenerator().getBestPattern(icu::UnicodeString("j"), status);
  } catch (const std::runtime_error&) {
    return true;
  }
  return U_FAILURE(status) || pattern.indexOf(u'H') >= 0 || pattern.indexOf(u'k') >= 0;
}

std::string formatShortTime(TimeOfDay time, bool twentyFourHour) {
  UDate at = (time.hour * 60.0 + time.minute) * 60000.0;
  return formatted(formatFor(twentyFourHour ? "HHmm" : "hmma"), at);
}

std::optional<TimeOfDay> parseShortTime(std::string_view text) {
  for (const char* skeleton : {"hmma", "Hmm"}) {
    std::optional<UDate> at = parsed(formatFor(skeleton, KeptFormatKind::parsing), text);
    if (!at) continue;
    auto minutes = static_cast<std::int64_t>(*at / 60000.0);
    if (minutes < 0 || minutes >= 24 * 60) continue;
    return TimeOfDay{static_cast<int>(minutes / 60), static_cast<int>(minutes % 60)};
  }
  return std::nullopt;
}

}  // namespace qv
