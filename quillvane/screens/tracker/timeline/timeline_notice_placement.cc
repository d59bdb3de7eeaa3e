#include "quillvane/screens/tracker/timeline/timeline_notice_placement.h"

#include <algorithm>

namespace qv {

namespace {

constexpr int kClearance = 8;
constexpr double kReadable = 4.5;

void collect(Gtk::Widget& widget, Gtk::Widget& root, const std::vector<const Gtk::Widget*>& skip,
             std::vector<Gdk::Rectangle>& out) {
  if (!widget.get_visible() || !widget.get_mapped()) return;
  if (std::find(skip.begin(), skip.end(), &widget) != skip.end()) return;
  // Content that scrolls can be moved out from under the notice.
  if (dynamic_cast<Gtk::ScrolledWindow*>(&widget) != nullptr || dynamic_cast<Gtk::Layout*>(&widget) != nullptr) return;
  if (dynamic_cast<Gtk::Button*>(&widget) != nullptr) {
    int x = 0, y = 0;
    if (widget.is_sensitive() && widget.translate_coordinates(root, 0, 0, x, y)) {
      out.emplace_back(x, y, widget.get_allocated_width(), widget.get_allocated_height());
    }
    return;
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) collect(*child, root, skip, out);
  }
}

Rgba readableOn(Rgba background, Rgba preferred, Rgba fallback) {
  if (contrastRatio(preferred, background) >= kReadable) return preferred;
  if (contrastRatio(fallback, background) >= kReadable) return fallback;
  const Rgba black = Rgba::fromRgb(0x000000);
  return contrastRatio(black, background) >= kReadable ? black : Rgba::fromRgb(0xFFFFFF);
}

}  // namespace

std::vector<Gdk::Rectangle> timelineFixedButtons(Gtk::Widget& root, const std::vector<const Gtk::Widget*>& skip) {
  std::vector<Gdk::Rectangle> out;
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    for (Gtk::Widget* child : container->get_children()) collect(*child, root, skip, out);
  }
  return out;
}

int timelineNoticeTop(int width, int noticeHeight, int bottom, const std::vector<Gdk::Rectangle>& controls) {
  int top = bottom - noticeHeight;
  // Each raise can meet a control above; the loop ends as the notice rises.
  for (bool moved = true; moved && top > 0;) {
    moved = false;
    for (const Gdk::Rectangle& control : controls) {
      const bool across = control.get_x() < width && control.get_x() + control.get_width() > 0;
      const bool covers = control.get_y() < top + noticeHeight && control.get_y() + control.get_height() > top;
      if (across && covers && control.get_width() > 0 && control.get_height() > 0) {
        top = control.get_y() - kClearance - noticeHeight;
        moved = true;
      }
    }
  }
  return std::max(0, top);
}

TimelineNoticeColours timelineNoticeColours(const ColorScheme& scheme) {
  const Rgba background = scheme.inverseSurface.value_or(scheme.onSurface);
  const Rgba text = readableOn(background, scheme.onInverseSurface.value_or(scheme.surface), scheme.surface);
  return {background, text, readableOn(background, scheme.inversePrimary, text)};
}

}  // namespace qv
