#include "quillvane/widgets/date_time/picker_dialog_parts.h"

#include "quillvane/theme/app_frame.h"

namespace qv {

void addStyleClass(Gtk::Widget& widget, const char* name) { widget.get_style_context()->add_class(name); }

Gtk::Button* layOutPickerDialog(Gtk::Dialog& dialog, std::initializer_list<Gtk::Widget*> parts) {
  Gtk::Box* area = dialog.get_content_area();
  area->set_spacing(12);
  area->set_border_width(20);
  for (Gtk::Widget* part : parts) area->pack_start(*part, Gtk::PACK_SHRINK);
  addStyleClass(*dialog.add_button("Cancel", Gtk::RESPONSE_CANCEL), "qv-text");
  Gtk::Button* ok = dialog.add_button("OK", Gtk::RESPONSE_OK);
  addStyleClass(*ok, "qv-text");
  dialog.set_default_response(Gtk::RESPONSE_OK);
  return ok;
}

void presentOver(Gtk::Widget& owner, Gtk::Dialog& dialog) {
  auto* window = dynamic_cast<Gtk::Window*>(owner.get_toplevel());
  if (window != nullptr && window->get_is_toplevel()) dialog.set_transient_for(*window);
  if (AppFrame* frame = AppFrame::of(owner)) frame->shareThemeWith(dialog);
  dialog.show();
}

}  // namespace qv
