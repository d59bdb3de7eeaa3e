#include "quillvane/screens/tracker/timeline/timeline_strip_painter.h"

#include <pangomm.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/time/time_zone.h"

namespace qv::timeline {

namespace {

Glib::RefPtr<Pango::Layout> textLayout(const Cairo::RefPtr<Cairo::Context>& cr, const std::string& text,
                                       const char* font, double width) {
  auto layout = Pango::Layout::create(cr);
  layout->set_font_description(Pango::FontDescription(font));
  layout->set_text(text);
  if (width > 0) {
    layout->set_width(static_cast<int>(width * Pango::SCALE));
    layout->set_ellipsize(Pango::ELLIPSIZE_END);
  }
  return layout;
}

// The cached layout when its text and width still hold (brought up to date
// with this context's font options and scale), else a new one kept there.
Glib::RefPtr<Pango::Layout> cachedTextLayout(const Cairo::RefPtr<Cairo::Context>& cr, Glib::RefPtr<Pango::Layout>& cached,
                                             std::string& cachedText, const std::string& text, const char* font,
                                             double width) {
  if (cached && cachedText == text) {
    pango_cairo_update_layout(cr->cobj(), cached->gobj());
    return cached;
  }
  cached = textLayout(cr, text, font, width);
  cachedText = text;
  return cached;
}

}  // namespace

TimelineStripPalette TimelineStripPalette::of(const ColorScheme& scheme) {
  return {scheme.surface,          scheme.onSurface,        scheme.onSurfaceVariant,  scheme.outline,
          scheme.outlineVariant,   scheme.primary,          scheme.onPrimary,         scheme.primaryContainer,
          scheme.onPrimaryContainer, scheme.tertiaryContainer, scheme.onTertiaryContainer,
          scheme.surfaceContainerHigh, scheme.error,       scheme.errorContainer,    scheme.onErrorContainer};
}

void setSource(const Cairo::RefPtr<Cairo::Context>& cr, Rgba colour, double opacity) {
  cr->set_source_rgba(colour.redFraction(), colour.greenFraction(), colour.blueFraction(),
                      colour.alphaFraction() * opacity);
}

void roundedRectangle(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineRect& rect, double radius) {
  const double r = std::max(0.0, std::min({radius, rect.width / 2, rect.height / 2}));
  const double x = rect.x;
  const double y = rect.y;
  const double w = rect.width;
  const double h = rect.height;
  cr->begin_new_sub_path();
  cr->arc(x + w - r, y + r, r, -M_PI / 2, 0);
  cr->arc(x + w - r, y + h - r, r, 0, M_PI / 2);
  cr->arc(x + r, y + h - r, r, M_PI / 2, M_PI);
  cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

void paintDashedPreview(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineRect& rect, Rgba colour) {
  cr->save();
  roundedRectangle(cr, rect, 6);
  setSource(cr, colour);
  cr->set_line_width(1.5);
  // Cairo cuts the last dash at the end of the closed outline, as wanted.
  cr->set_dash(std::vector<double>{5, 4}, 0);
  cr->stroke();
  cr->restore();
}

void paintPrivacyStripes(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height, Rgba colour) {
  cr->save();
  setSource(cr, colour);
  cr->set_line_width(1);
  for (double x = -height; x < width; x += 9) {
    cr->move_to(x, height);
    cr->line_to(x + height, 0);
  }
  cr->stroke();
  cr->restore();
}

void paintTimelineBlock(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height,
                        const TimelineBlockLook& look, const TimelineStripPalette& palette, TimelineBlockText* text) {
  if (width <= 0 || height <= 0) return;
  cr->save();
  const TimelineRect body{0.5, 0.5, width - 1, height - 1};
  const Rgba fill = look.suggestion ? palette.tertiaryContainer : palette.primaryContainer;
  const Rgba ink = look.suggestion ? palette.onTertiaryContainer : palette.onPrimaryContainer;
  roundedRectangle(cr, body, 6);
  setSource(cr, fill, look.suggestion ? (look.hovered ? 0.85 : 0.7) : (look.hovered ? 1.0 : 0.92));
  cr->fill_preserve();
  cr->save();
  cr->clip_preserve();
  if (look.hatched) paintPrivacyStripes(cr, width, height, palette.onSurface.withOpacity(0.12));
  cr->restore();
  if (look.suggestion) {
    setSource(cr, palette.outline, 0.8);
    cr->set_line_width(1);
    cr->set_dash(std::vector<double>{4, 3}, 0);
    cr->stroke();
    cr->unset_dash();
  } else {
    cr->begin_new_path();
  }
  // The left accent marks an Epoch as authoritative.
  if (!look.suggestion) {
    setSource(cr, palette.primary);
    cr->rectangle(0, 3, 3, std::max(0.0, height - 6));
    cr->fill();
  }
  if (look.selected) {
    roundedRectangle(cr, {1, 1, width - 2, height - 2}, 6);
    setSource(cr, palette.primary);
    cr->set_line_width(look.soleSelection ? 2.5 : 1.5);
    cr->stroke();
  }
  if (look.inPendingPreview) paintDashedPreview(cr, {2, 2, width - 4, height - 4}, palette.primary);

  const double textWidth = std::max(0.0, width - 14);
  if (height >= 14 && textWidth > 8) {
    if (text != nullptr && text->width != textWidth) {
      *text = TimelineBlockText{};
      text->width = textWidth;
    }
    auto title = text != nullptr ? cachedTextLayout(cr, text->title, text->titleText, look.title, "Sans Bold 9", textWidth)
                                 : textLayout(cr, look.title, "Sans Bold 9", textWidth);
    int tw = 0;
    int th = 0;
    title->get_pixel_size(tw, th);
    setSource(cr, ink);
    const double titleY = height >= 2.0 * th + 8 ? 4 : std::max(0.0, (height - th) / 2);
    cr->move_to(8, titleY);
    title->show_in_cairo_context(cr);
    if (height >= 2.0 * th + 8 && !look.times.empty()) {
      const std::string shown = look.times + (look.running ? " · running" : "");
      auto times = text != nullptr ? cachedTextLayout(cr, text->times, text->timesText, shown, "Sans 8", textWidth)
                                   : textLayout(cr, shown, "Sans 8", textWidth);
      setSource(cr, ink, 0.8);
      cr->move_to(8, titleY + th + 1);
      times->show_in_cairo_context(cr);
    }
  }
  cr->restore();
}

void paintWorkingHoursBand(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineRect& band,
                           const TimelineStripPalette& palette) {
  cr->save();
  setSource(cr, palette.primary, 0.04);
  cr->rectangle(band.x, band.y, band.width, band.height);
  cr->fill();
  setSource(cr, palette.primary, 0.25);
  cr->set_line_width(1);
  cr->move_to(band.x, band.y + 0.5);
  cr->line_to(band.x + band.width, band.y + 0.5);
  cr->move_to(band.x, band.y + band.height - 0.5);
  cr->line_to(band.x + band.width, band.y + band.height - 0.5);
  cr->stroke();
  cr->restore();
}

void paintHourTick(const Cairo::RefPtr<Cairo::Context>& cr, Instant tick, double y, double paneWidth,
                   const TimelineStripPalette& palette) {
  cr->save();
  setSource(cr, palette.outlineVariant, 0.9);
  cr->set_line_width(1);
  cr->move_to(kStripGutterWidth, std::round(y) + 0.5);
  cr->line_to(paneWidth, std::round(y) + 0.5);
  cr->stroke();
  const LocalDateTime local = toLocalDateTime(tick, TimeZone::local());
  auto label = textLayout(cr, std::to_string(local.hour), "Sans 7", 0);
  int w = 0;
  int h = 0;
  label->get_pixel_size(w, h);
  setSource(cr, palette.onSurfaceVariant);
  cr->move_to(kStripGutterWidth - 3 - w, y - h / 2.0);
  label->show_in_cairo_context(cr);
  cr->restore();
}

void paintCompressedGapBreak(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineRect& rect,
                             const std::string& caption, const TimelineStripPalette& palette) {
  cr->save();
  setSource(cr, palette.surfaceContainerHigh, 0.8);
  cr->rectangle(rect.x, rect.y + 3, rect.width, std::max(0.0, rect.height - 6));
  cr->fill();
  setSource(cr, palette.outline, 0.7);
  cr->set_line_width(1);
  for (double edge : {rect.y + 3, rect.y + rect.height - 3}) {
    cr->move_to(rect.x, edge);
    for (double x = rect.x; x < rect.x + rect.width; x += 6) cr->line_to(x + 3, edge + ((static_cast<int>((x - rect.x) / 6) % 2) ? 2.5 : -2.5));
    cr->stroke();
  }
  auto layout = textLayout(cr, caption, "Sans 8", std::max(0.0, rect.width - 44));
  int w = 0;
  int h = 0;
  layout->get_pixel_size(w, h);
  setSource(cr, palette.onSurfaceVariant);
  cr->move_to(rect.x + 8, rect.y + (rect.height - h) / 2);
  layout->show_in_cairo_context(cr);
  cr->restore();
}

void paintHighlight(const Cairo::RefPtr<Cairo::Context>& cr, const TimelineRect& rect, Rgba colour) {
  cr->save();
  setSource(cr, colour, 0.22);
  roundedRectangle(cr, rect, 4);
  cr->fill_preserve();
  setSource(cr, colour, 0.8);
  cr->set_line_width(1);
  cr->stroke();
  cr->restore();
}

void paintMarkerLine(const Cairo::RefPtr<Cairo::Context>& cr, double left, double y, double width, Rgba colour,
                     double lineWidth) {
  cr->save();
  setSource(cr, colour);
  cr->set_line_width(lineWidth);
  cr->move_to(left, y);
  cr->line_to(left + width, y);
  cr->stroke();
  cr->arc(left, y, lineWidth + 1.5, 0, 2 * M_PI);
  cr->fill();
  cr->restore();
}

}  // namespace qv::timeline
