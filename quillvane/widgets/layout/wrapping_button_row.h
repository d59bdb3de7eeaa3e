// A row of buttons aligned to its end that wraps onto further rows when the
// width cannot hold them all, so no label is ever cut: each button keeps its
// natural width (or the whole width, when even that is less) and the rows
// fill from the start, each row pushed to the end.
#pragma once

#include <gtkmm.h>

#include <vector>

namespace qv {

class WrappingButtonRow : public Gtk::Container {
 public:
  WrappingButtonRow(int buttonSpacing, int rowSpacing);
  ~WrappingButtonRow() override;
  // Appends `button` after the ones added before it.
  void append(Gtk::Widget& button);

 protected:
  Gtk::SizeRequestMode get_request_mode_vfunc() const override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const override;
  void get_preferred_width_for_height_vfunc(int height, int& minimum, int& natural) const override;
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void on_add(Gtk::Widget* child) override;
  void on_remove(Gtk::Widget* child) override;
  void forall_vfunc(gboolean includeInternals, GtkCallback callback, gpointer data) override;
  GType child_type_vfunc() const override;

 private:
  struct Placed {
    Gtk::Widget* child;
    int line;
    int width;
    int height;
  };
  // The shown children laid out into lines of at most `width`.
  std::vector<Placed> layout(int width, int& lines) const;
  int heightOf(const std::vector<Placed>& placed, int lines) const;

  int button_spacing_;
  int row_spacing_;
  std::vector<Gtk::Widget*> children_;
};

}  // namespace qv
