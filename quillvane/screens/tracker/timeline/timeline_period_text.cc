#include "quillvane/screens/tracker/timeline/timeline_period_text.h"

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "base/time/time_zone.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"

namespace qv {
namespace {

constexpr double kTextMillisPerDay = 86400000.0;

// The date's fields as a UTC instant, so that formatting in UTC reads the
// same day whatever the local zone does on it.
UDate textFieldsInstant(CalendarDate date) {
  GDate* day = g_date_new_dmy(static_cast<GDateDay>(date.day), static_cast<GDateMonth>(date.month),
                              static_cast<GDateYear>(date.year));
  const double julian = g_date_get_julian(day);
  g_date_free(day);
  // GLib's julian day 1 is 0001-01-01; 1970-01-01 is day 719163.
  return (julian - 719163.0) * kTextMillisPerDay;
}

icu::UnicodeString textPatternForSkeleton(const char* skeleton) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(icu::Locale::getDefault(), status));
  if (U_FAILURE(status)) throw std::runtime_error("Could not create a date pattern generator.");
  icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton), status);
  if (U_FAILURE(status)) throw std::runtime_error("Could not find a date pattern.");
  return pattern;
}

std::string textFormat(const icu::UnicodeString& pattern, UDate at, icu::TimeZone* zone) {
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat formatter(pattern, icu::Locale::getDefault(), status);
  if (U_FAILURE(status)) throw std::runtime_error("Could not create a date format.");
  formatter.adoptTimeZone(zone);
  icu::UnicodeString text;
  formatter.format(at, text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string formatTimelineDatePattern(CalendarDate date, const char* pattern) {
  return textFormat(icu::UnicodeString(pattern), textFieldsInstant(date), icu::TimeZone::createTimeZone("UTC"));
}

std::string formatTimelineDateSkeleton(CalendarDate date, const char* skeleton) {
  return textFormat(textPatternForSkeleton(skeleton), textFieldsInstant(date), icu::TimeZone::createTimeZone("UTC"));
}

std::string formatTimelineLocalTime(Instant at, const char* skeleton) {
  const LocalDateTime local = DateTime::local(at).fields();
  // The wall clock of the instant, read back in UTC, is the local time
  // whatever zone ICU believes is the default.
  const CalendarDate day{local.year, local.month, local.day};
  const double millis = textFieldsInstant(day) + ((local.hour * 60.0 + local.minute) * 60.0 + local.second) * 1000.0;
  return textFormat(textPatternForSkeleton(skeleton), millis, icu::TimeZone::createTimeZone("UTC"));
}

std::string timelineIsoDate(CalendarDate date) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
  return text;
}

ColorScheme timelineSchemeOf(const Gtk::Widget& widget) {
  const AppFrame* frame = AppFrame::of(const_cast<Gtk::Widget&>(widget));
  return frame != nullptr ? frame->activeTheme().scheme : MaterialTheme::lightScheme();
}

void timelineSetSource(const Cairo::RefPtr<Cairo::Context>& cr, Rgba colour) {
  cr->set_source_rgba(colour.redFraction(), colour.greenFraction(), colour.blueFraction(), colour.alphaFraction());
}

void timelineRoundedRectangle(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double width, double height,
                              double radius) {
  radius = std::min({radius, width / 2, height / 2});
  cr->begin_new_sub_path();
  cr->arc(x + width - radius, y + radius, radius, -M_PI / 2, 0);
  cr->arc(x + width - radius, y + height - radius, radius, 0, M_PI / 2);
  cr->arc(x + radius, y + height - radius, radius, M_PI / 2, M_PI);
  cr->arc(x + radius, y + radius, radius, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

}  // namespace qv
