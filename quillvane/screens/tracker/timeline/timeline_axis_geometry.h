// TimelineAxisGeometry maps instants of one drawn day to vertical pixel
// offsets on the timeline strip and back. Uncovered gaps of 90 minutes or
// more are drawn compressed to one fixed height unless the user expanded
// them; everything else is drawn at the zoom's pixels per minute. The
// geometry is an immutable value, rebuilt for every layout.
#pragma once

#include <pangomm.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/time/instant.h"

namespace qv::timeline {

// The bounds of one uncovered gap, as the geometry sees it.
struct TimelineGapBounds {
  Instant start;
  Instant end;
  bool operator==(const TimelineGapBounds&) const = default;
};

// Gaps at least this long are drawn compressed.
inline constexpr Duration kCompressibleGapLength = std::chrono::minutes(90);

// "<start>:<end>", both as microseconds since the epoch: a reload that moves
// a gap's bounds makes it a new gap, compressed again.
std::string timelineGapKey(Instant start, Instant end);
inline std::string timelineGapKey(const TimelineGapBounds& gap) { return timelineGapKey(gap.start, gap.end); }

class TimelineAxisGeometry {
 public:
  // `gaps` in ascending start order; those at least 90 minutes long whose
  // key is not in `expandedGapKeys` are compressed.
  TimelineAxisGeometry(Instant dayStart, Instant dayEnd, double pixelsPerMinute, double compressedGapHeight,
                       const std::vector<TimelineGapBounds>& gaps, const std::set<std::string>& expandedGapKeys);

  // Pixels from the top of the day; clamped to the day.
  double offsetAt(Instant at) const;
  // The earliest instant (to the microsecond) whose offset reaches `offset`.
  Instant timeAt(double offset) const;
  // Height of the whole day, without the strip's header and footer.
  double extent() const { return offsetAt(day_end_); }

  // Some compressed gap has start < at < end.
  bool containsCompressedTime(Instant at) const;
  // Some compressed gap has a < gap end and b > gap start.
  bool crossesCompressed(Instant a, Instant b) const;

  Instant dayStart() const { return day_start_; }
  Instant dayEnd() const { return day_end_; }
  double pixelsPerMinute() const { return pixels_per_minute_; }
  double compressedGapHeight() const { return compressed_gap_height_; }
  const std::vector<TimelineGapBounds>& compressedGaps() const { return compressed_gaps_; }
  bool isCompressed(const TimelineGapBounds& gap) const;

  // An edge dragged from `from` to `to` stops at the border of the first
  // compressed gap on its way: a time inside one can be neither seen nor
  // aimed at. An edge already inside a gap moves freely.
  Instant edgeStopBeforeCompressed(Instant from, Instant to) const;

 private:
  Instant day_start_;
  Instant day_end_;
  double pixels_per_minute_;
  double compressed_gap_height_;
  std::vector<TimelineGapBounds> compressed_gaps_;
};

// The height one compressed gap takes: four lines of "00:00 (UTC+00:00)" in
// the given (small label) font, plus 12, at least 36.
double compressedTimelineGapHeight(const Glib::RefPtr<Pango::Context>& context,
                                   const Pango::FontDescription& font);

// The window start, every local whole hour after it up to the window end,
// and the window end: 25 instants on an ordinary day, 24 or 26 when the
// clocks change.
std::vector<Instant> timelineHourTicks(Instant windowStart, Instant windowEnd);

// Whole minutes, truncated: "0m", "45m", "2h", "1h 5m".
std::string timelineDuration(Duration value);

}  // namespace qv::timeline
