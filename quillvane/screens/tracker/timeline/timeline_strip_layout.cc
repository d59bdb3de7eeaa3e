#include "quillvane/screens/tracker/timeline/timeline_strip_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quillvane/utils/time_utils.h"
#include "tracking_contracts/errors.h"

namespace qv::timeline {

namespace {

constexpr double kMicrosPerMinute = 60'000'000.0;

std::size_t nearestZoomIndex(double current) {
  std::size_t best = 0;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < kTimelineZoomLevels.size(); ++i) {
    const double distance = std::abs(kTimelineZoomLevels[i] - current);
    if (distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace

double timelineZoomStep(int direction, double current) {
  if (direction == 0) return current;
  const long index = static_cast<long>(nearestZoomIndex(current)) + direction;
  const long last = static_cast<long>(kTimelineZoomLevels.size()) - 1;
  return kTimelineZoomLevels[static_cast<std::size_t>(std::clamp(index, 0L, last))];
}

int timelineZoomPercent(double zoom) { return static_cast<int>(std::round(zoom / 1.6 * 100)); }

double timelineContentHeight(const TimelineAxisGeometry& geometry) {
  return geometry.extent() + kStripHeaderHeight + kStripFooterHeight;
}

double timelineBlockWidth(double paneWidth) {
  return std::max(0.0, paneWidth - kStripGutterWidth - kStripRightInset);
}

TimelineRect timelineSpanRect(const TimelineAxisGeometry& geometry, Instant start, Instant end, double paneWidth,
                              double minimumHeight) {
  const double top = geometry.offsetAt(std::max(start, geometry.dayStart())) + kStripHeaderHeight;
  const double bottom = geometry.offsetAt(std::min(end, geometry.dayEnd())) + kStripHeaderHeight;
  return {kStripGutterWidth, top, timelineBlockWidth(paneWidth), std::max(minimumHeight, bottom - top)};
}

TimelineRect timelineOverlapBadgeRect(const TimelineAxisGeometry& geometry, Instant start, Instant end) {
  const double middle = (geometry.offsetAt(start) + geometry.offsetAt(end)) / 2 + kStripHeaderHeight;
  return {2, middle - 12, 18, 24};
}

TimelineGapButtonPlacement timelineGapButtonPlacement(Instant gapStart, Instant gapEnd, Instant hovered,
                                                      double pixelsPerMinute) {
  if (!(gapEnd > gapStart)) {
    throw tracking::ArgumentError("gapEnd", "must be after gapStart", std::to_string(gapEnd.micros()));
  }
  Duration slot = gapEnd - gapStart;
  Instant placement = gapStart;
  if (slot > std::chrono::hours(1)) {
    const Instant inside = hovered < gapStart ? gapStart : (hovered >= gapEnd ? gapEnd - Duration(1) : hovered);
    Instant slotStart = floorLocalHour(inside);
    const Instant slotEnd = ceilLocalHour(slotStart + Duration(1));
    if (gapStart > slotStart) slotStart = gapStart;
    slot = std::min(gapEnd, slotEnd) - slotStart;
    placement = slotStart;
  }
  return {placement, timelineGapButtonOffset(slot, pixelsPerMinute)};
}

double timelineGapButtonOffset(Duration slot, double pixelsPerMinute) {
  return (static_cast<double>(slot.count()) / kMicrosPerMinute * pixelsPerMinute - kGapButtonSize) / 2;
}

TimelineRect timelineGapButtonRect(const TimelineAxisGeometry& geometry, Instant gapStart, Instant gapEnd,
                                   std::optional<Instant> hovered) {
  const TimelineGapButtonPlacement placement =
      timelineGapButtonPlacement(gapStart, gapEnd, hovered.value_or(gapStart), geometry.pixelsPerMinute());
  const double y = geometry.offsetAt(placement.start) + kStripHeaderHeight + placement.offset;
  return {1, y, kGapButtonSize, kGapButtonSize};
}

std::optional<TimelineGapBounds> timelineHoveredGap(const TimelineAxisGeometry& geometry,
                                                    const std::vector<TimelineGapBounds>& gaps, Instant t) {
  for (const TimelineGapBounds& gap : gaps) {
    if (geometry.isCompressed(gap)) continue;
    if (timelineGapContainsHover(gap.end, gap.start, t, geometry.pixelsPerMinute())) return gap;
  }
  return std::nullopt;
}

std::vector<Instant> timelineVisibleTicks(const TimelineAxisGeometry& geometry) {
  std::vector<Instant> ticks = timelineHourTicks(geometry.dayStart(), geometry.dayEnd());
  std::erase_if(ticks, [&](Instant tick) { return geometry.containsCompressedTime(tick); });
  return ticks;
}

}  // namespace qv::timeline
