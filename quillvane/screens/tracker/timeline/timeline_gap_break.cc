#include "quillvane/screens/tracker/timeline/timeline_gap_break.h"

#include <pangomm.h>

#include <algorithm>
#include <cmath>

#include "quillvane/screens/tracker/timeline/timeline_axis_geometry.h"
#include "quillvane/utils/time_utils.h"

namespace qv::timeline {

namespace {

const char* const kClockFont = "Sans 7";
const char* const kCaptionFont = "Sans 7.5";

Rgba mutedOf(const TimelineStripPalette& palette) { return palette.onSurfaceVariant.withOpacity(0.58); }

Glib::RefPtr<Pango::Layout> textIn(const Cairo::RefPtr<Cairo::Context>& cr, const std::string& text, const char* font,
                                   double width, int lines) {
  auto layout = Pango::Layout::create(cr);
  layout->set_font_description(Pango::FontDescription(font));
  layout->set_text(text);
  layout->set_width(static_cast<int>(std::max(1.0, width) * Pango::SCALE));
  layout->set_ellipsize(Pango::ELLIPSIZE_END);
  if (lines > 1) {
    layout->set_wrap(Pango::WRAP_WORD_CHAR);
    layout->set_height(-lines);
    layout->set_alignment(Pango::ALIGN_CENTER);
  }
  return layout;
}

}  // namespace

std::string timelineCompressedGapName(Instant start, Instant end, const std::string& accessibilityLabel) {
  return formatLocalClock(start) + " to " + formatLocalClock(end) + ", " + accessibilityLabel + ", " +
         timelineDuration(end - start) + ", compressed time. Activate to expand.";
}

std::string timelineCompressedGapName(const ProductionTimelineGap& gap) {
  return timelineCompressedGapName(gap.start, gap.end, gap.accessibilityLabel());
}

std::string timelineCompressedGapCaption(Instant start, Instant end, const std::string& label) {
  return label + " \u00b7 " + timelineDuration(end - start);
}

void paintUnfoldGlyph(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double size, Rgba colour) {
  cr->save();
  setSource(cr, colour);
  cr->set_line_width(std::max(1.0, size / 8));
  cr->set_line_cap(Cairo::LINE_CAP_ROUND);
  cr->set_line_join(Cairo::LINE_JOIN_ROUND);
  const double cx = x + size / 2;
  cr->move_to(cx - size * 0.3, y + size * 0.38);
  cr->line_to(cx, y + size * 0.12);
  cr->line_to(cx + size * 0.3, y + size * 0.38);
  cr->move_to(cx - size * 0.3, y + size * 0.62);
  cr->line_to(cx, y + size * 0.88);
  cr->line_to(cx + size * 0.3, y + size * 0.62);
  cr->stroke();
  cr->restore();
}

void paintCompressedGapBreak(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height,
                             const TimelineCompressedGapBreakFace& face, const TimelineStripPalette& palette) {
  if (width <= 0 || height <= 0) return;
  const Rgba muted = mutedOf(palette);
  cr->save();
  if (face.pressed || face.hovered) {
    setSource(cr, palette.primary, face.pressed ? 0.08 : 0.06);
    cr->rectangle(0, 0, width, height);
    cr->fill();
  }
  // The cut edges: the time between them is drawn shorter than it lasted.
  setSource(cr, muted);
  cr->set_line_width(1);
  cr->set_dash(std::vector<double>{3, 3}, 0);
  for (double edge : {0.5, height - 0.5}) {
    cr->move_to(0, edge);
    cr->line_to(width, edge);
  }
  cr->stroke();
  cr->unset_dash();
  if (width < kGapBreakIconOnlyWidth) {
    paintUnfoldGlyph(cr, (width - 14) / 2, (height - 14) / 2, 14, muted);
    cr->restore();
    return;
  }
  const double left = 3;
  const double inner = width - 6;
  double top = 4;
  double bottom = height - 4;
  auto start = textIn(cr, face.startClock, kClockFont, inner, 1);
  auto end = textIn(cr, face.endClock, kClockFont, inner, 1);
  int w = 0;
  int h = 0;
  start->get_pixel_size(w, h);
  setSource(cr, palette.onSurfaceVariant);
  cr->move_to(left, top);
  start->show_in_cairo_context(cr);
  top += h;
  end->get_pixel_size(w, h);
  bottom -= h;
  cr->move_to(left, bottom);
  end->show_in_cairo_context(cr);
  // The middle row: icon, the caption in up to two lines, icon.
  const double captionWidth = std::max(1.0, inner - 2 * (12 + 3));
  auto caption = textIn(cr, face.caption, kCaptionFont, captionWidth, 2);
  caption->get_pixel_size(w, h);
  const double middle = (top + bottom) / 2;
  paintUnfoldGlyph(cr, left, middle - 6, 12, muted);
  paintUnfoldGlyph(cr, left + inner - 12, middle - 6, 12, muted);
  setSource(cr, muted);
  cr->move_to(left + 12 + 3, middle - h / 2.0);
  caption->show_in_cairo_context(cr);
  cr->restore();
}

}  // namespace qv::timeline
