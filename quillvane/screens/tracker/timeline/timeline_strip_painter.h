// Cairo painters of the timeline strip: the pieces drawn straight onto the
// strip's content (working-hours band, hour dividers, highlights, the range
// being dragged, guide and split lines). Blocks and gap breaks have painters
// of their own. Pure functions of their arguments, so the
// widgets, the screenshots and the benchmark draw the same picture.
#pragma once

#include <cairomm/context.h>
#include <pangomm/layout.h>

#include <string>

#include "quillvane/screens/tracker/timeline/timeline_strip_layout.h"
#include "quillvane/theme/color_scheme.h"

namespace qv::timeline {

struct TimelineStripPalette {
  Rgba surface;
  Rgba onSurface;
  Rgba onSurfaceVariant;
  Rgba outline;
  Rgba outlineVariant;
  Rgba primary;
  Rgba onPrimary;
  Rgba primaryContainer;
  Rgba onPrimaryContainer;
  Rgba tertiaryContainer;
  Rgba onTertiaryContainer;
  Rgba surfaceContainerHigh;
  Rgba error;
  Rgba errorContainer;
  Rgba onErrorContainer;
  Brightness brightness = Brightness::light;

  static TimelineStripPalette of(const ColorScheme& scheme);
  bool operator==(const TimelineStripPalette&) const = default;
};

void setSource(const Cairo::RefPtr<Cairo::Context>& cr, Rgba colour, double opacity = 1.0);
void roundedRectangle(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineRect& rect, double radius);

// The outline of `rect` with 6-pixel corners, 1.5 wide, in 5-pixel dashes
// that start every 9 pixels.
void paintDashedPreview(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineRect& rect, Rgba colour);
// 45-degree lines 1 pixel wide and 9 pixels apart over width x height.
void paintPrivacyStripes(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height, Rgba colour);

void paintWorkingHoursBand(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineRect& band,
                           const TimelineStripPalette& palette);
// The divider of an hour row at y: from the gutter across the pane, in the
// divider colour at 50 %. The hour's number is a label of its own.
void paintHourTick(const Cairo::RefPtr<Cairo::Context>& cr, double y, double paneWidth,
                   const TimelineStripPalette& palette);
// A filled highlight (action scope, range being dragged).
void paintHighlight(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineRect& rect, Rgba colour);
// A horizontal line across `width` at y, with a dot at its left end.
void paintMarkerLine(const Cairo::RefPtr<Cairo::Context>& cr, double left, double y, double width, Rgba colour,
                     double lineWidth);

}  // namespace qv::timeline
