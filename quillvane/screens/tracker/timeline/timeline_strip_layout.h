// The strip's arithmetic, free of widgets: zoom levels and steps, the
// content height around a geometry, where a span's block, an overlap badge
// and the gap fill button go, and which gap the pointer is over. The strip
// widget and the benchmark both lay out through these.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "base/time/instant.h"
#include "quillvane/screens/tracker/timeline/timeline_axis_geometry.h"
#include "quillvane/screens/tracker/timeline/timeline_gaps.h"

namespace qv::timeline {

// Pixels per minute; 1.6 is 100 %.
inline constexpr std::array<double, 11> kTimelineZoomLevels = {0.8, 1.0, 1.25, 1.6, 2.0, 2.5,
                                                               3.2, 4.0, 5.0,  6.4, 8.0};
inline constexpr double kDefaultTimelineZoom = 1.6;

inline constexpr double kStripHeaderHeight = 30;
inline constexpr double kStripFooterHeight = 18;
inline constexpr double kStripGutterWidth = 22;
inline constexpr double kStripRightInset = 4;
inline constexpr double kGapButtonSize = 20;

// The level one step from the level nearest `current` (ties go to the lower
// level), clamped to the first and last level; direction 0 returns current.
double timelineZoomStep(int direction, double current);
// zoom / 1.6 * 100, rounded half away from zero.
int timelineZoomPercent(double zoom);

// Header + the day + footer.
double timelineContentHeight(const TimelineAxisGeometry& geometry);
// Width of blocks and bands: the pane less the gutter and the right inset.
double timelineBlockWidth(double paneWidth);

struct TimelineRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool contains(double px, double py) const { return px >= x && px < x + width && py >= y && py < y + height; }
  bool operator==(const TimelineRect&) const = default;
};

// A span's block in content coordinates: its part inside the day, at least
// `minimumHeight` high.
TimelineRect timelineSpanRect(const TimelineAxisGeometry& geometry, Instant start, Instant end, double paneWidth,
                              double minimumHeight = 2);
// The 18 x 24 badge in the gutter, centred on the overlapping interval.
TimelineRect timelineOverlapBadgeRect(const TimelineAxisGeometry& geometry, Instant start, Instant end);

struct TimelineGapButtonPlacement {
  Instant start;   // where the button's slot begins
  double offset;   // pixels below that instant
};

// In a gap longer than an hour, the middle of the local hour under the
// pointer; otherwise the middle of the gap. Throws tracking::ArgumentError
// ("gapEnd", "must be after gapStart") unless gapEnd > gapStart.
TimelineGapButtonPlacement timelineGapButtonPlacement(Instant gapStart, Instant gapEnd, Instant hovered,
                                                      double pixelsPerMinute);
// Centres the 20-pixel button in a slot of `slot`.
double timelineGapButtonOffset(Duration slot, double pixelsPerMinute);
// The content rectangle of the fill button for a hovered gap.
TimelineRect timelineGapButtonRect(const TimelineAxisGeometry& geometry, Instant gapStart, Instant gapEnd,
                                   std::optional<Instant> hovered);

// The gap helpers of the day's gaps: no fill button under five minutes,
// and a hover band of at least 20 pixels.
using qv::timelineGapCanShowButton;
using qv::timelineGapContainsHover;

// The first gap that is not compressed in `geometry` and that `t` hovers.
std::optional<TimelineGapBounds> timelineHoveredGap(const TimelineAxisGeometry& geometry,
                                                    const std::vector<TimelineGapBounds>& gaps, Instant t);

// The hour ticks of the day that are not strictly inside a compressed gap.
std::vector<Instant> timelineVisibleTicks(const TimelineAxisGeometry& geometry);

}  // namespace qv::timeline
