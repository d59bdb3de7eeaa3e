// Holds one child no wider than a maximum width, centred horizontally in
// whatever width it is given; narrower space shrinks the child with it.
#pragma once

#include <gtkmm.h>

namespace qv {

class MaxWidthBin : public Gtk::Bin {
 public:
  explicit MaxWidthBin(int maxWidth);

  int maxWidth() const { return max_width_; }

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  int childWidthFor(int width) const;

  int max_width_;
};

}  // namespace qv
