#include "quillvane/widgets/feedback/simple_progress_indicator.h"

namespace qv {

SimpleProgressIndicator::SimpleProgressIndicator(std::string message)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), label_(message) {
  label_.set_line_wrap(true);
  label_.set_xalign(0);
  label_.get_style_context()->add_class("qv-body");
  bar_.setAccessibleLabel(message);
  pack_start(label_, Gtk::PACK_SHRINK);
  pack_start(bar_, Gtk::PACK_SHRINK);
  show_all_children();
}

}  // namespace qv
