#include "quillvane/screens/tracker/timeline/timeline_axis_geometry.h"

#include <algorithm>

#include "quillvane/utils/time_utils.h"

namespace qv::timeline {

namespace {

constexpr double kMicrosPerMinute = 60'000'000.0;

double minutesOf(Duration value) { return static_cast<double>(value.count()) / kMicrosPerMinute; }

}  // namespace

std::string timelineGapKey(Instant start, Instant end) {
  return std::to_string(start.micros()) + ":" + std::to_string(end.micros());
}

TimelineAxisGeometry::TimelineAxisGeometry(Instant dayStart, Instant dayEnd, double pixelsPerMinute,
                                           double compressedGapHeight, const std::vector<TimelineGapBounds>& gaps,
                                           const std::set<std::string>& expandedGapKeys)
    : day_start_(dayStart),
      day_end_(dayEnd),
      pixels_per_minute_(pixelsPerMinute),
      compressed_gap_height_(compressedGapHeight) {
  for (const TimelineGapBounds& gap : gaps) {
    if (gap.end - gap.start < kCompressibleGapLength) continue;
    if (expandedGapKeys.contains(timelineGapKey(gap))) continue;
    compressed_gaps_.push_back(gap);
  }
}

double TimelineAxisGeometry::offsetAt(Instant at) const {
  const Instant t = std::clamp(at, day_start_, std::max(day_start_, day_end_));
  double y = minutesOf(t - day_start_) * pixels_per_minute_;
  for (const TimelineGapBounds& gap : compressed_gaps_) {
    if (gap.start >= t) break;
    const Duration covered = std::min(t, gap.end) - gap.start;
    const double replacement =
        t < gap.end ? static_cast<double>(covered.count()) * compressed_gap_height_ /
                          static_cast<double>((gap.end - gap.start).count())
                    : compressed_gap_height_;
    y -= minutesOf(covered) * pixels_per_minute_ - replacement;
  }
  return y;
}

Instant TimelineAxisGeometry::timeAt(double offset) const {
  const double y = std::clamp(offset, 0.0, std::max(0.0, extent()));
  std::int64_t lo = 0;
  std::int64_t hi = std::max<std::int64_t>(0, (day_end_ - day_start_).count());
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (offsetAt(day_start_ + Duration(mid)) >= y) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return day_start_ + Duration(lo);
}

bool TimelineAxisGeometry::containsCompressedTime(Instant at) const {
  return std::any_of(compressed_gaps_.begin(), compressed_gaps_.end(),
                     [&](const TimelineGapBounds& gap) { return gap.start < at && at < gap.end; });
}

bool TimelineAxisGeometry::crossesCompressed(Instant a, Instant b) const {
  return std::any_of(compressed_gaps_.begin(), compressed_gaps_.end(),
                     [&](const TimelineGapBounds& gap) { return a < gap.end && b > gap.start; });
}

Instant TimelineAxisGeometry::edgeStopBeforeCompressed(Instant from, Instant to) const {
  Instant stop = to;
  for (const TimelineGapBounds& gap : compressed_gaps_) {
    if (to > from && gap.start >= from && gap.start < stop) stop = gap.start;
    if (to < from && gap.end <= from && gap.end > stop) stop = gap.end;
  }
  return stop;
}

bool TimelineAxisGeometry::isCompressed(const TimelineGapBounds& gap) const {
  return std::find(compressed_gaps_.begin(), compressed_gaps_.end(), gap) != compressed_gaps_.end();
}

double compressedTimelineGapHeight(const Glib::RefPtr<Pango::Context>& context,
                                   const Pango::FontDescription& font) {
  auto layout = Pango::Layout::create(context);
  layout->set_font_description(font);
  layout->set_text("00:00 (UTC+00:00)");
  int width = 0;
  int height = 0;
  layout->get_pixel_size(width, height);
  return std::max(36.0, height * 4.0 + 12.0);
}

std::vector<Instant> timelineHourTicks(Instant windowStart, Instant windowEnd) {
  std::vector<Instant> ticks{windowStart};
  while (true) {
    const Instant next = ceilLocalHour(ticks.back() + Duration(1));
    if (next > windowEnd) break;
    ticks.push_back(next);
  }
  if (ticks.back() != windowEnd) ticks.push_back(windowEnd);
  return ticks;
}

std::string timelineDuration(Duration value) {
  const std::int64_t micros = value.count();
  const std::int64_t hours = micros / 3'600'000'000LL;
  const std::int64_t minutes = micros / 60'000'000LL - 60 * hours;
  if (hours == 0) return std::to_string(minutes) + "m";
  if (minutes == 0) return std::to_string(hours) + "h";
  return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
}

}  // namespace qv::timeline
