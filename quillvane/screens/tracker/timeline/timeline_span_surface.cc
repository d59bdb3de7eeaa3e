#include "quillvane/screens/tracker/timeline/timeline_span_surface.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "quillvane/screens/tracker/timeline/timeline_identity_colors.h"

namespace qv::timeline {

namespace {

constexpr double kRoomyWidth = 96;
constexpr double kRoomyHeight = 30;
constexpr double kIconsWidth = 44;
constexpr double kContentLeft = 4;
constexpr double kVerticalPadding = 2;
constexpr double kTaskHeight = 46;
constexpr double kDurationHeight = 64;
constexpr double kLockSize = 13;
constexpr double kTextDotSize = 10;
constexpr double kNotesSize = 13;
constexpr double kIconGap = 2;
constexpr double kSuggestionDotSize = 8;
constexpr double kSuggestionDotInset = 4;

const char* const kLabelFont = "Sans Bold 8.5";
const char* const kTaskFont = "Sans 8";
const char* const kDurationFont = "Sans 7";

bool hasNote(const std::string& note) {
  return note.find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

double horizontalPadding(bool roomy) { return roomy ? 6 : 3; }

// Width of what follows the text column: lock, dot, notes with their gaps.
double trailingWidth(const TimelineBlockTextLayout& text) {
  double width = 0;
  if (text.lock) width += kIconGap + kLockSize;
  if (text.suggestionDot) width += kIconGap + kTextDotSize;
  if (text.notes) width += kIconGap + kNotesSize;
  return width;
}

// The trailing icons sit below the suggestion dot of the top right corner.
double trailingTop(const TimelineSpanSurface& surface) {
  return surface.suggestion ? 1 + kSuggestionDotInset + kSuggestionDotSize + 1 : 1 + kVerticalPadding;
}

double iconSize(TimelineBlockIcon icon) {
  switch (icon) {
    case TimelineBlockIcon::lock:
      return 13;
    case TimelineBlockIcon::plainLock:
    case TimelineBlockIcon::notes:
      return 12;
    case TimelineBlockIcon::suggestionDot:
      return 10;
  }
  return 12;
}

// The row of block icons in the top right corner, scaled down to fit.
struct IconRow {
  double left = 0;
  double top = 0;
  double scale = 1;
};

IconRow iconRowOf(const TimelineSpanSurface& surface, const std::vector<TimelineBlockIcon>& icons) {
  const double padding = horizontalPadding(false);
  const double available = std::max(0.0, surface.width - kContentLeft - 2 * padding);
  double natural = 0;
  for (std::size_t i = 0; i < icons.size(); ++i) natural += iconSize(icons[i]) + (i == 0 ? 0 : kIconGap);
  const double scale = natural > available && natural > 0 ? available / natural : 1;
  return {surface.width - padding - natural * scale, trailingTop(surface), scale};
}

Glib::RefPtr<Pango::Layout> layoutText(const Cairo::RefPtr<Cairo::Context>& cr, Glib::RefPtr<Pango::Layout>* cached,
                                       std::string* cachedText, const std::string& text, const char* font,
                                       double width) {
  if (cached != nullptr && *cached && *cachedText == text) {
    pango_cairo_update_layout(cr->cobj(), (*cached)->gobj());
    return *cached;
  }
  auto layout = Pango::Layout::create(cr);
  layout->set_font_description(Pango::FontDescription(font));
  layout->set_text(text);
  layout->set_width(static_cast<int>(std::max(1.0, width) * Pango::SCALE));
  layout->set_ellipsize(Pango::ELLIPSIZE_END);
  if (cached != nullptr) {
    *cached = layout;
    *cachedText = text;
  }
  return layout;
}

void paintDot(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double size, Rgba colour) {
  cr->arc(x + size / 2, y + size / 2, size / 2, 0, 2 * M_PI);
  setSource(cr, colour);
  cr->fill();
}

void paintIcon(const Cairo::RefPtr<Cairo::Context>& cr, TimelineBlockIcon icon, double x, double y, double size,
               const TimelineStripPalette& palette) {
  switch (icon) {
    case TimelineBlockIcon::lock:
    case TimelineBlockIcon::plainLock:
      paintLockGlyph(cr, x, y, size, palette.onSurface);
      break;
    case TimelineBlockIcon::suggestionDot:
      paintDot(cr, x, y, size, palette.primary);
      break;
    case TimelineBlockIcon::notes:
      paintNotesGlyph(cr, x, y, size, palette.onSurfaceVariant);
      break;
  }
}

// A text on its chip: the surface colour at 90 % behind it, 3-pixel corners,
// 2 pixels on either side. Returns the height used.
double paintChipText(const Cairo::RefPtr<Cairo::Context>& cr, const Glib::RefPtr<Pango::Layout>& layout, double x,
                     double y, Rgba ink, const TimelineStripPalette& palette) {
  int w = 0;
  int h = 0;
  layout->get_pixel_size(w, h);
  setSource(cr, palette.surface, 0.9);
  roundedRectangle(cr, {x, y, w + 4.0, static_cast<double>(h)}, 3);
  cr->fill();
  setSource(cr, ink);
  cr->move_to(x + 2, y);
  layout->show_in_cairo_context(cr);
  return h;
}

void paintGlow(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineRect& box, Rgba colour, double opacity) {
  // The block is its own window, so the glow of blur radius 8 shows on the
  // inside of its edge.
  for (int ring = 0; ring < 4; ++ring) {
    const double inset = ring * 2 + 1;
    roundedRectangle(cr, {box.x + inset, box.y + inset, box.width - 2 * inset, box.height - 2 * inset},
                     std::max(0.0, 6 - inset / 2));
    setSource(cr, colour, opacity * (1 - ring / 4.0) * 0.6);
    cr->set_line_width(2);
    cr->stroke();
  }
}

void paintBlockText(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineSpanSurface& surface,
                    const TimelineSpanSurfaceLayout& layout, const TimelineStripPalette& palette,
                    TimelineSurfaceTextCache* cache) {
  const double padding = horizontalPadding(true);
  const double left = kContentLeft + padding;
  const double contentWidth = surface.width - kContentLeft - 2 * padding;
  const double columnWidth = std::max(1.0, contentWidth - trailingWidth(layout.text) - 4);
  if (cache != nullptr && cache->width != columnWidth) {
    *cache = TimelineSurfaceTextCache{};
    cache->width = columnWidth;
  }
  cr->save();
  cr->rectangle(0, 0, surface.width, surface.height);
  cr->clip();
  double y = 1 + kVerticalPadding;
  auto label = layoutText(cr, cache ? &cache->label : nullptr, cache ? &cache->labelText : nullptr, surface.label,
                          kLabelFont, columnWidth);
  y += paintChipText(cr, label, left, y, palette.onSurface, palette) + 1;
  if (layout.text.task) {
    auto task = layoutText(cr, cache ? &cache->task : nullptr, cache ? &cache->taskText : nullptr, surface.task,
                           kTaskFont, columnWidth);
    y += paintChipText(cr, task, left, y, palette.onSurfaceVariant, palette) + 1;
  }
  if (layout.text.duration) {
    auto duration = layoutText(cr, cache ? &cache->duration : nullptr, cache ? &cache->durationText : nullptr,
                               surface.durationText, kDurationFont, columnWidth);
    paintChipText(cr, duration, left, y, palette.onSurfaceVariant, palette);
  }
  double x = surface.width - padding - trailingWidth(layout.text);
  const double top = trailingTop(surface);
  if (layout.text.lock) {
    paintLockGlyph(cr, x + kIconGap, top, kLockSize, palette.onSurface);
    x += kIconGap + kLockSize;
  }
  if (layout.text.suggestionDot) {
    paintDot(cr, x + kIconGap, top + 1.5, kTextDotSize, palette.primary);
    x += kIconGap + kTextDotSize;
  }
  if (layout.text.notes) paintNotesGlyph(cr, x + kIconGap, top, kNotesSize, palette.onSurfaceVariant);
  cr->restore();
}

}  // namespace

TimelineSpanSurfaceLayout layoutTimelineSpanSurface(const TimelineSpanSurface& surface) {
  TimelineSpanSurfaceLayout layout;
  layout.roomy = surface.width >= kRoomyWidth && surface.height >= kRoomyHeight;
  const bool note = hasNote(surface.note);
  if (layout.roomy) {
    layout.content = TimelineSurfaceContent::blockText;
    const double available = surface.width - kContentLeft - 2 * horizontalPadding(true);
    if (available < 24) return layout;
    layout.text.shown = true;
    layout.text.task = surface.height >= kTaskHeight && !surface.task.empty();
    layout.text.duration = surface.height >= kDurationHeight;
    layout.text.lock = surface.lock.has_value();
    layout.text.suggestionDot = surface.suggestion;
    layout.text.notes = note;
    if (layout.text.lock) {
      const double x = surface.width - horizontalPadding(true) - trailingWidth(layout.text) + kIconGap;
      layout.lockRect = TimelineRect{x, trailingTop(surface), kLockSize, kLockSize};
    }
    return layout;
  }
  if (surface.width >= kIconsWidth) {
    layout.content = TimelineSurfaceContent::blockIcons;
    if (surface.lock) {
      layout.icons.push_back(TimelineBlockIcon::lock);
    } else if (surface.privacyMark) {
      layout.icons.push_back(TimelineBlockIcon::plainLock);
    }
    if (surface.suggestion) layout.icons.push_back(TimelineBlockIcon::suggestionDot);
    if (note) layout.icons.push_back(TimelineBlockIcon::notes);
    if (surface.width - kContentLeft - 2 * horizontalPadding(false) < 16) layout.icons.clear();
    if (!layout.icons.empty() && layout.icons.front() == TimelineBlockIcon::lock) {
      const IconRow row = iconRowOf(surface, layout.icons);
      layout.lockRect = TimelineRect{row.left, row.top, kLockSize * row.scale, kLockSize * row.scale};
    }
    return layout;
  }
  if (surface.lock) {
    layout.content = TimelineSurfaceContent::lockOnly;
    const double size = std::min(kLockSize, std::max(0.0, surface.width - 2));
    layout.lockRect = TimelineRect{surface.width - size - 1, trailingTop(surface), size, size};
  }
  return layout;
}

TimelineSurfaceEmphasis TimelineSurfaceEmphasis::of(const TimelineSpanSurface& surface, Brightness brightness) {
  return of(surface.selected, surface.suggestion, surface.hovered, colorForCategory(surface.visualIdentity, brightness));
}

TimelineSurfaceEmphasis TimelineSurfaceEmphasis::of(bool selected, bool suggestion, bool hovered, Rgba colour) {
  TimelineSurfaceEmphasis emphasis;
  emphasis.colour = colour;
  emphasis.fillOpacity = selected ? 0.62 : (suggestion ? 0.34 : 0.50);
  emphasis.borderWidth = selected ? 2 : 0;
  emphasis.glowOpacity = hovered ? 0.40 : 0;
  return emphasis;
}

TimelineSurfaceEmphasis TimelineSurfaceEmphasis::between(const TimelineSurfaceEmphasis& from,
                                                         const TimelineSurfaceEmphasis& to, double t) {
  t = std::clamp(t, 0.0, 1.0);
  auto mix = [t](double a, double b) { return a + (b - a) * t; };
  auto mixChannel = [&](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(std::lround(mix(a, b)));
  };
  TimelineSurfaceEmphasis out;
  out.colour = Rgba{mixChannel(from.colour.red, to.colour.red), mixChannel(from.colour.green, to.colour.green),
                    mixChannel(from.colour.blue, to.colour.blue), mixChannel(from.colour.alpha, to.colour.alpha)};
  out.fillOpacity = mix(from.fillOpacity, to.fillOpacity);
  out.borderWidth = mix(from.borderWidth, to.borderWidth);
  out.glowOpacity = mix(from.glowOpacity, to.glowOpacity);
  return out;
}

void paintTimelineSpanSurface(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineSpanSurface& surface,
                              const TimelineStripPalette& palette, TimelineSurfaceTextCache* cache,
                              std::optional<TimelineSurfaceEmphasis> emphasis) {
  if (surface.width <= 0 || surface.height <= 2) return;
  const TimelineSurfaceEmphasis look = emphasis.value_or(TimelineSurfaceEmphasis::of(surface, palette.brightness));
  const Rgba c = look.colour;
  // One pixel of room above and below: adjacent blocks show a 2-pixel gap.
  const TimelineRect box{0, 1, surface.width, surface.height - 2};
  cr->save();
  roundedRectangle(cr, box, 6);
  setSource(cr, c, look.fillOpacity);
  cr->fill_preserve();
  cr->clip();
  if (surface.privacyMark) {
    paintPrivacyStripes(cr, surface.width, surface.height, palette.onSurface.withOpacity(0.12));
  }
  setSource(cr, c);
  cr->rectangle(0, box.y, 4, box.height);
  cr->fill();
  if (!surface.separators.empty()) {
    setSource(cr, palette.onSurface, 0.30);
    cr->set_line_width(1);
    for (double y : surface.separators) {
      cr->move_to(4, std::floor(y) + 0.5);
      cr->line_to(surface.width, std::floor(y) + 0.5);
    }
    cr->stroke();
  }
  const TimelineSpanSurfaceLayout layout = layoutTimelineSpanSurface(surface);
  switch (layout.content) {
    case TimelineSurfaceContent::blockText:
      if (layout.text.shown) paintBlockText(cr, surface, layout, palette, cache);
      break;
    case TimelineSurfaceContent::blockIcons: {
      const IconRow row = iconRowOf(surface, layout.icons);
      double x = row.left;
      for (TimelineBlockIcon icon : layout.icons) {
        const double size = iconSize(icon) * row.scale;
        paintIcon(cr, icon, x, row.top, size, palette);
        x += size + kIconGap * row.scale;
      }
      break;
    }
    case TimelineSurfaceContent::lockOnly:
      paintLockGlyph(cr, layout.lockRect->x, layout.lockRect->y, layout.lockRect->width, palette.onSurface);
      break;
    case TimelineSurfaceContent::nothing:
      break;
  }
  if (surface.suggestion) {
    const double x = surface.width - kSuggestionDotInset - kSuggestionDotSize;
    const double y = box.y + kSuggestionDotInset;
    cr->arc(x + kSuggestionDotSize / 2, y + kSuggestionDotSize / 2, kSuggestionDotSize / 2, 0, 2 * M_PI);
    setSource(cr, palette.primary);
    cr->fill_preserve();
    setSource(cr, palette.surface);
    cr->set_line_width(1);
    cr->stroke();
  }
  if (look.glowOpacity > 0) paintGlow(cr, box, c, look.glowOpacity);
  cr->restore();
  if (look.borderWidth > 0) {
    const double inset = look.borderWidth / 2;
    roundedRectangle(cr, {box.x + inset, box.y + inset, box.width - 2 * inset, box.height - 2 * inset}, 6);
    setSource(cr, c);
    cr->set_line_width(look.borderWidth);
    cr->stroke();
  }
}

void paintLockGlyph(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double size, Rgba colour) {
  if (size <= 0) return;
  cr->save();
  setSource(cr, colour);
  const double bodyTop = y + size * 0.45;
  roundedRectangle(cr, {x + size * 0.15, bodyTop, size * 0.7, size * 0.5}, size * 0.08);
  cr->fill();
  cr->set_line_width(std::max(1.0, size * 0.12));
  cr->begin_new_sub_path();
  cr->arc(x + size / 2, bodyTop, size * 0.22, M_PI, 2 * M_PI);
  cr->stroke();
  cr->restore();
}

void paintNotesGlyph(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double size, Rgba colour) {
  if (size <= 0) return;
  cr->save();
  setSource(cr, colour);
  cr->set_line_width(std::max(1.0, size * 0.1));
  roundedRectangle(cr, {x + size * 0.15, y + size * 0.08, size * 0.7, size * 0.84}, size * 0.1);
  cr->stroke();
  for (int line = 0; line < 3; ++line) {
    const double ly = y + size * (0.32 + line * 0.2);
    cr->move_to(x + size * 0.3, ly);
    cr->line_to(x + size * 0.7, ly);
  }
  cr->stroke();
  cr->restore();
}

}  // namespace qv::timeline
