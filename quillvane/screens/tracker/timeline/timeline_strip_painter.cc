#include "quillvane/screens/tracker/timeline/timeline_strip_painter.h"

#include <pangomm.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <vector>


namespace qv::timeline {


TimelineStripPalette TimelineStripPalette::of(const ColorScheme& scheme) {
  return {scheme.surface,          scheme.onSurface,        scheme.onSurfaceVariant,  scheme.outline,
          scheme.outlineVariant,   scheme.primary,          scheme.onPrimary,         scheme.primaryContainer,
          scheme.onPrimaryContainer, scheme.tertiaryContainer, scheme.onTertiaryContainer,
          scheme.surfaceContainerHigh, scheme.error,       scheme.errorContainer,    scheme.onErrorContainer,
          scheme.brightness};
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

void paintHourTick(const Cairo::RefPtr<Cairo::Context>& cr, double y, double paneWidth,
                   const TimelineStripPalette& palette) {
  cr->save();
  setSource(cr, palette.outlineVariant, 0.5);
  cr->set_line_width(1);
  cr->move_to(kStripGutterWidth, std::round(y) + 0.5);
  cr->line_to(paneWidth, std::round(y) + 0.5);
  cr->stroke();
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
