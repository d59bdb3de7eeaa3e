#include "quillvane/widgets/layout/wrapping_button_row.h"

#include <algorithm>

namespace qv {

WrappingButtonRow::WrappingButtonRow(int buttonSpacing, int rowSpacing)
    : button_spacing_(buttonSpacing), row_spacing_(rowSpacing) {
  set_has_window(false);
  set_redraw_on_allocate(false);
  set_halign(Gtk::ALIGN_FILL);
}

WrappingButtonRow::~WrappingButtonRow() {
  for (Gtk::Widget* child : std::vector<Gtk::Widget*>(children_)) remove(*child);
}

void WrappingButtonRow::append(Gtk::Widget& button) { add(button); }

void WrappingButtonRow::on_add(Gtk::Widget* child) {
  children_.push_back(child);
  child->set_parent(*this);
}

void WrappingButtonRow::on_remove(Gtk::Widget* child) {
  const auto found = std::find(children_.begin(), children_.end(), child);
  if (found == children_.end()) return;
  const bool shown = child->get_visible();
  child->unparent();
  children_.erase(found);
  if (shown) queue_resize();
}

void WrappingButtonRow::forall_vfunc(gboolean, GtkCallback callback, gpointer data) {
  for (Gtk::Widget* child : std::vector<Gtk::Widget*>(children_)) callback(child->gobj(), data);
}

GType WrappingButtonRow::child_type_vfunc() const { return Gtk::Widget::get_type(); }

Gtk::SizeRequestMode WrappingButtonRow::get_request_mode_vfunc() const { return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

void WrappingButtonRow::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = 0;
  natural = 0;
  int shown = 0;
  for (Gtk::Widget* child : children_) {
    if (!child->get_visible()) continue;
    int childMinimum = 0;
    int childNatural = 0;
    child->get_preferred_width(childMinimum, childNatural);
    // One button per row at the least: the widest one's full label.
    minimum = std::max(minimum, childNatural);
    natural += childNatural + (shown++ > 0 ? button_spacing_ : 0);
  }
}

std::vector<WrappingButtonRow::Placed> WrappingButtonRow::layout(int width, int& lines) const {
  std::vector<Placed> placed;
  lines = 0;
  int used = 0;
  for (Gtk::Widget* child : children_) {
    if (!child->get_visible()) continue;
    int minimum = 0;
    int natural = 0;
    child->get_preferred_width(minimum, natural);
    const int childWidth = std::min(natural, std::max(width, minimum));
    const bool startsLine = placed.empty() || used + button_spacing_ + childWidth > width;
    if (startsLine) {
      ++lines;
      used = childWidth;
    } else {
      used += button_spacing_ + childWidth;
    }
    int heightMinimum = 0;
    int heightNatural = 0;
    child->get_preferred_height_for_width(childWidth, heightMinimum, heightNatural);
    placed.push_back({child, lines - 1, childWidth, heightNatural});
  }
  return placed;
}

int WrappingButtonRow::heightOf(const std::vector<Placed>& placed, int lines) const {
  std::vector<int> heights(static_cast<std::size_t>(lines), 0);
  for (const Placed& item : placed) {
    heights[static_cast<std::size_t>(item.line)] = std::max(heights[static_cast<std::size_t>(item.line)], item.height);
  }
  int total = 0;
  for (int line = 0; line < lines; ++line) total += heights[static_cast<std::size_t>(line)] + (line > 0 ? row_spacing_ : 0);
  return total;
}

void WrappingButtonRow::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  int lines = 0;
  const std::vector<Placed> placed = layout(width, lines);
  minimum = natural = heightOf(placed, lines);
}

void WrappingButtonRow::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int widthMinimum = 0;
  int widthNatural = 0;
  get_preferred_width_vfunc(widthMinimum, widthNatural);
  get_preferred_height_for_width_vfunc(widthMinimum, minimum, natural);
}

void WrappingButtonRow::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

void WrappingButtonRow::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  int lines = 0;
  const std::vector<Placed> placed = layout(allocation.get_width(), lines);
  std::vector<int> heights(static_cast<std::size_t>(lines), 0);
  std::vector<int> widths(static_cast<std::size_t>(lines), 0);
  for (const Placed& item : placed) {
    const auto line = static_cast<std::size_t>(item.line);
    heights[line] = std::max(heights[line], item.height);
    widths[line] += item.width + (widths[line] > 0 ? button_spacing_ : 0);
  }
  int y = allocation.get_y();
  int x = 0;
  int current = -1;
  for (const Placed& item : placed) {
    if (item.line != current) {
      if (current >= 0) y += heights[static_cast<std::size_t>(current)] + row_spacing_;
      current = item.line;
      // Each row ends where the row's space ends.
      x = allocation.get_x() + std::max(0, allocation.get_width() - widths[static_cast<std::size_t>(current)]);
    }
    Gtk::Allocation box(x, y, item.width, heights[static_cast<std::size_t>(current)]);
    item.child->size_allocate(box);
    x += item.width + button_spacing_;
  }
}

}  // namespace qv
