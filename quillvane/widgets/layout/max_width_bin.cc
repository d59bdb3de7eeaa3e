#include "quillvane/widgets/layout/max_width_bin.h"

#include <algorithm>

namespace qv {

MaxWidthBin::MaxWidthBin(int maxWidth) : max_width_(maxWidth) { set_has_window(false); }

Gtk::SizeRequestMode MaxWidthBin::get_request_mode_vfunc() const { return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

void MaxWidthBin::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = 0;
  const Gtk::Widget* child = get_child();
  if (child == nullptr || !child->get_visible()) return;
  child->get_preferred_width(minimum, natural);
  natural = std::max(minimum, std::min(natural, max_width_));
}

void MaxWidthBin::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int minWidth = 0;
  int naturalWidth = 0;
  get_preferred_width_vfunc(minWidth, naturalWidth);
  get_preferred_height_for_width_vfunc(naturalWidth, minimum, natural);
}

void MaxWidthBin::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  minimum = natural = 0;
  const Gtk::Widget* child = get_child();
  if (child == nullptr || !child->get_visible()) return;
  child->get_preferred_height_for_width(childWidthFor(width), minimum, natural);
}

void MaxWidthBin::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

void MaxWidthBin::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  Gtk::Widget* child = get_child();
  if (child == nullptr || !child->get_visible()) return;
  int width = childWidthFor(allocation.get_width());
  Gtk::Allocation inner(allocation.get_x() + (allocation.get_width() - width) / 2, allocation.get_y(), width,
                        allocation.get_height());
  child->size_allocate(inner);
}

int MaxWidthBin::childWidthFor(int width) const {
  int minimum = 0;
  int natural = 0;
  get_child()->get_preferred_width(minimum, natural);
  return std::max(minimum, std::min(width, max_width_));
}

}  // namespace qv
