// The compressed gap break: the short band that stands in for an uncovered
// gap of 90 minutes or more until the user expands it. One focusable button
// for assistive technology, named with both clocks, what the gap is and how
// long; the texts drawn inside are not announced on their own.
#pragma once

#include <cairomm/context.h>

#include <string>

#include "base/time/instant.h"
#include "quillvane/screens/tracker/timeline/timeline_gaps.h"
#include "quillvane/screens/tracker/timeline/timeline_strip_painter.h"

namespace qv::timeline {

// "<start clock> to <end clock>, <accessibility label>, <duration>,
// compressed time. Activate to expand."
std::string timelineCompressedGapName(Instant start, Instant end, const std::string& accessibilityLabel);
std::string timelineCompressedGapName(const ProductionTimelineGap& gap);

// What the band shows between the clocks: "<label> · <duration>".
std::string timelineCompressedGapCaption(Instant start, Instant end, const std::string& label);

// Below this width only the unfold icon is drawn.
inline constexpr double kGapBreakIconOnlyWidth = 40;

struct TimelineCompressedGapBreakFace {
  // formatLocalClock of the bounds.
  std::string startClock;
  std::string endClock;
  std::string caption;
  bool hovered = false;
  bool pressed = false;
};

// `_CompressedTimelineGapBreak` over width x height at the origin.
void paintCompressedGapBreak(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height,
                             const TimelineCompressedGapBreakFace& face, const TimelineStripPalette& palette);

// Two chevrons pointing apart, centred in size x size at (x, y).
void paintUnfoldGlyph(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double size, Rgba colour);

}  // namespace qv::timeline
