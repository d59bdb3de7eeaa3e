#include "quillvane/utils/date_time_text.h"

#include <glib.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace qv {
namespace {

constexpr double kMillisPerDay = 86400000.0;

// Typed text has plain blanks where the locale's patterns may have
// no-break ones.
void plainBlanks(icu::UnicodeString& text) {
  text.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x202F)), icu::UnicodeString(" "));
  text.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x00A0)), icu::UnicodeString(" "));
}

icu::DateTimePatternGenerator& patternGenerator() {
  thread_local std::string builtFor;
  thread_local std::unique_ptr<icu::DateTimePatternGenerator> generator;
  const icu::Locale& locale = icu::Locale::getDefault();
  if (!generator || builtFor != locale.getName()) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> made(icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status)) throw std::runtime_error("Could not load the date patterns of the locale.");
    generator = std::move(made);
    builtFor = locale.getName();
  }
  return *generator;
}

icu::UnicodeString bestPattern(const char* skeleton) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString pattern = patternGenerator().getBestPattern(icu::UnicodeString(skeleton), status);
  if (U_FAILURE(status)) throw std::runtime_error("Could not create a date format.");
  return pattern;
}

std::unique_ptr<icu::SimpleDateFormat> makeFormat(icu::UnicodeString pattern, bool forParsing) {
  if (forParsing) plainBlanks(pattern);
  UErrorCode status = U_ZERO_ERROR;
  auto format = std::make_unique<icu::SimpleDateFormat>(pattern, icu::Locale::getDefault(), status);
  if (U_FAILURE(status)) throw std::runtime_error("Could not create a date format.");
  // Days and clock times carry no zone here: format them as UTC fields.
  format->adoptTimeZone(icu::TimeZone::createTimeZone("UTC"));
  return format;
}

enum class FormatKind { skeleton, parsing, pattern };

// Building a format takes a good part of a millisecond, a pattern generator
// more: both are kept per locale and thread, as neither may be shared.
icu::SimpleDateFormat& formatFor(const char* spec, FormatKind kind = FormatKind::skeleton) {
  thread_local std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>> formats;
  std::string key = icu::Locale::getDefault().getName();
  key += kind == FormatKind::parsing ? "|parse|" : kind == FormatKind::pattern ? "|pattern|" : "|format|";
  key += spec;
  std::unique_ptr<icu::SimpleDateFormat>& format = formats[key];
  if (!format) {
    icu::UnicodeString pattern = kind == FormatKind::pattern ? icu::UnicodeString(spec) : bestPattern(spec);
    format = makeFormat(std::move(pattern), kind == FormatKind::parsing);
  }
  return *format;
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
  return formatted(formatFor(pattern, FormatKind::pattern), utcMillisOf(date));
}

std::string formatDateSkeleton(CalendarDate date, const char* skeleton) {
  return formatted(formatFor(skeleton), utcMillisOf(date));
}

std::string formatWallClockSkeleton(CalendarDate date, int secondOfDay, const char* skeleton) {
  return formatted(formatFor(skeleton), utcMillisOf(date) + secondOfDay * 1000.0);
}

std::optional<CalendarDate> parseDateYMd(std::string_view text) {
  std::optional<UDate> at = parsed(formatFor("yMd", FormatKind::parsing), text);
  if (!at) return std::nullopt;
  DateTime day = DateTime::utc(Instant::fromMillis(static_cast<std::int64_t>(*at)));
  return CalendarDate::of(day);
}

bool localeUses24HourClock() {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString pattern;
  try {
    pattern = patternGenerator().getBestPattern(icu::UnicodeString("j"), status);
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
    std::optional<UDate> at = parsed(formatFor(skeleton, FormatKind::parsing), text);
    if (!at) continue;
    auto minutes = static_cast<std::int64_t>(*at / 60000.0);
    if (minutes < 0 || minutes >= 24 * 60) continue;
    return TimeOfDay{static_cast<int>(minutes / 60), static_cast<int>(minutes % 60)};
  }
  return std::nullopt;
}

}  // namespace qv
