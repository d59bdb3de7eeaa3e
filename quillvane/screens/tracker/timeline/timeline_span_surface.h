// TimelineSpanSurface: how one block looks. A rounded box tinted with the
// colour of the span's visual identity, a solid stripe on its left, marks
// for suggestions, notes and privacy, lines where a suggestion may be split,
// and as much text as the box has room for. What goes where is decided by
// layoutTimelineSpanSurface, free of Cairo, so it can be checked; the
// painter draws exactly that layout.
#pragma once

#include <cairomm/context.h>
#include <pangomm/layout.h>

#include <optional>
#include <string>
#include <vector>

#include "quillvane/screens/tracker/timeline/timeline_strip_layout.h"
#include "quillvane/screens/tracker/timeline/timeline_strip_painter.h"

namespace qv::timeline {

struct TimelineSpanSurface {
  // "production-span-" + span id.
  std::string key;
  // "Private" for a masked block, else timelineCategory of the title.
  std::string label;
  std::string visualIdentity;
  // Empty for a masked block, else timelineTask of the title.
  std::string task;
  std::string durationText;
  std::string note;
  bool suggestion = false;
  bool selected = false;
  bool hovered = false;
  bool privacyMark = false;
  bool masked = false;
  // Measured from the drawn top: a block cut at the day's start is laid out
  // over what is drawn of it.
  double height = 0;
  double width = 0;
  // Distances of the captured split boundaries from the drawn top.
  std::vector<double> separators;
  // The privacy state's label, shown as the lock's tooltip; none without
  // the privacy mark.
  std::optional<std::string> lock;
  bool operator==(const TimelineSpanSurface&) const = default;
};

// What the content area of a surface shows.
enum class TimelineSurfaceContent { blockText, blockIcons, lockOnly, nothing };

enum class TimelineBlockIcon { lock, plainLock, suggestionDot, notes };

// `_TimelineBlockText`: which rows of the column show, then what follows it.
struct TimelineBlockTextLayout {
  bool shown = false;
  bool task = false;
  bool duration = false;
  bool lock = false;
  bool suggestionDot = false;
  bool notes = false;
  bool operator==(const TimelineBlockTextLayout&) const = default;
};

struct TimelineSpanSurfaceLayout {
  bool roomy = false;
  TimelineSurfaceContent content = TimelineSurfaceContent::nothing;
  TimelineBlockTextLayout text;
  // `_TimelineBlockIcons`, left to right; empty when none is shown.
  std::vector<TimelineBlockIcon> icons;
  // Where the lock is drawn, in the block's coordinates; none when hidden.
  std::optional<TimelineRect> lockRect;
};

TimelineSpanSurfaceLayout layoutTimelineSpanSurface(const TimelineSpanSurface& surface);

// The animated part of a surface's look: fill, border and glow.
struct TimelineSurfaceEmphasis {
  Rgba colour;
  double fillOpacity = 0.5;
  double borderWidth = 0;
  double glowOpacity = 0;

  // The surface's look at rest.
  static TimelineSurfaceEmphasis of(const TimelineSpanSurface& surface, Brightness brightness);
  // The same with the identity's colour already found.
  static TimelineSurfaceEmphasis of(bool selected, bool suggestion, bool hovered, Rgba colour);
  // `t` of the way from `from` to `to` (0..1).
  static TimelineSurfaceEmphasis between(const TimelineSurfaceEmphasis& from, const TimelineSurfaceEmphasis& to,
                                         double t);
  bool operator==(const TimelineSurfaceEmphasis&) const = default;
};

// How long colour, border and glow take to change.
inline constexpr int kTimelineSurfaceTransitionMs = 120;

// Laid-out texts a block keeps between paints (hover and selection change
// no text).
struct TimelineSurfaceTextCache {
  Glib::RefPtr<Pango::Layout> label;
  Glib::RefPtr<Pango::Layout> task;
  Glib::RefPtr<Pango::Layout> duration;
  std::string labelText;
  std::string taskText;
  std::string durationText;
  double width = -1;
};

// Paints the surface at the origin over surface.width x surface.height.
// `emphasis` defaults to the surface's look at rest.
void paintTimelineSpanSurface(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineSpanSurface& surface,
                              const TimelineStripPalette& palette, TimelineSurfaceTextCache* cache = nullptr,
                              std::optional<TimelineSurfaceEmphasis> emphasis = std::nullopt);

// Small vector glyphs shared with the gap break.
void paintLockGlyph(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double size, Rgba colour);
void paintNotesGlyph(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double size, Rgba colour);

}  // namespace qv::timeline
