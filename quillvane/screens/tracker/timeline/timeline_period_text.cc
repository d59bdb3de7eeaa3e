#include "quillvane/screens/tracker/timeline/timeline_period_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/time/time_zone.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"

namespace qv {

std::string formatTimelineDatePattern(CalendarDate date, const char* pattern) {
  return formatDatePattern(date, pattern);
}

std::string formatTimelineDateSkeleton(CalendarDate date, const char* skeleton) {
  return formatDateSkeleton(date, skeleton);
}

std::string formatTimelineLocalTime(Instant at, const char* skeleton) {
  const LocalDateTime local = DateTime::local(at).fields();
  // The wall clock of the instant, read back in UTC, is the local time
  // whatever zone ICU believes is the default.
  const CalendarDate day{local.year, local.month, local.day};
  return formatWallClockSkeleton(day, (local.hour * 60 + local.minute) * 60 + local.second, skeleton);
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
