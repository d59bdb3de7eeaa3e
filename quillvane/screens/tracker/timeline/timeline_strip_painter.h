// Cairo painters of the timeline strip: the pieces drawn straight onto the
// strip's content (working-hours band, hour ticks, compressed gap breaks,
// highlights, the range being dragged, guide and split lines) and the
// surface of a span's block. Pure functions of their arguments, so the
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

  static TimelineStripPalette of(const ColorScheme& scheme);
  bool operator==(const TimelineStripPalette&) const = default;
};

// What a block shows; its widget and the benchmark fill it in.
struct TimelineBlockLook {
  bool suggestion = false;
  // The title, or "Private" when the title is hidden.
  std::string title;
  // "09:00 – 10:05".
  std::string times;
  bool hatched = false;  // a private span
  bool running = false;
  bool selected = false;
  bool soleSelection = false;
  bool inPendingPreview = false;
  bool hovered = false;
  bool operator==(const TimelineBlockLook&) const = default;
};

void setSource(const Cairo::RefPtr<Cairo::Context>& cr, Rgba colour, double opacity = 1.0);
void roundedRectangle(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineRect& rect, double radius);

// The outline of `rect` with 6-pixel corners, 1.5 wide, in 5-pixel dashes
// that start every 9 pixels.
void paintDashedPreview(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineRect& rect, Rgba colour);
// 45-degree lines 1 pixel wide and 9 pixels apart over width x height.
void paintPrivacyStripes(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height, Rgba colour);

// A block's texts as last laid out. A block widget keeps one, so a repaint
// that changes no text (hover, selection) does not lay them out again.
struct TimelineBlockText {
  Glib::RefPtr<Pango::Layout> title;
  std::string titleText;
  Glib::RefPtr<Pango::Layout> times;
  std::string timesText;
  double width = -1;
};

// A block of width x height at the origin; `text`, when given, is reused
// and updated.
void paintTimelineBlock(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height,
                        const TimelineBlockLook& look, const TimelineStripPalette& palette,
                        TimelineBlockText* text = nullptr);

void paintWorkingHoursBand(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineRect& band,
                           const TimelineStripPalette& palette);
// A divider across the pane at y and the local hour number in the gutter.
void paintHourTick(const Cairo::RefPtr<Cairo::Context>& cr, Instant tick, double y, double paneWidth,
                   const TimelineStripPalette& palette);
// A compressed gap: a tinted band with zigzag edges and its caption.
void paintCompressedGapBreak(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineRect& rect,
                             const std::string& caption, const TimelineStripPalette& palette);
// A filled highlight (action scope, range being dragged).
void paintHighlight(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineRect& rect, Rgba colour);
// A horizontal line across `width` at y, with a dot at its left end.
void paintMarkerLine(const Cairo::RefPtr<Cairo::Context>& cr, double left, double y, double width, Rgba colour,
                     double lineWidth);

}  // namespace qv::timeline
