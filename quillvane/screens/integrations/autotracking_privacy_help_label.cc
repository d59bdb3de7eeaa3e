#include "quillvane/screens/integrations/autotracking_privacy_help_label.h"

namespace qv::autotracking {

void setWrappedTooltip(Gtk::Widget& widget, std::string text) {
  widget.set_has_tooltip(true);
  widget.set_tooltip_text(text);
  widget.signal_query_tooltip().connect(
      [text = std::move(text)](int, int, bool, const Glib::RefPtr<Gtk::Tooltip>& tooltip) {
        auto* label = Gtk::make_managed<Gtk::Label>(text);
        label->set_line_wrap(true);
        label->set_max_width_chars(1);
        label->set_size_request(280, -1);
        label->set_xalign(0);
        tooltip->set_custom(*label);
        return true;
      },
      false);
}

AutotrackingPrivacyHelpLabel::AutotrackingPrivacyHelpLabel(std::string label, std::string help,
                                                           std::optional<std::string> styleClass)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4), help_(std::move(help)), label_(label) {
  set_halign(Gtk::ALIGN_START);
  label_.set_xalign(0);
  label_.set_line_wrap(true);
  if (styleClass) label_.get_style_context()->add_class(*styleClass);
  icon_.set_from_icon_name("dialog-information-symbolic", Gtk::ICON_SIZE_MENU);
  icon_box_.add(icon_);
  icon_box_.set_valign(Gtk::ALIGN_CENTER);
  setWrappedTooltip(icon_box_, help_);
  icon_box_.get_accessible()->set_name("About " + label);
  icon_box_.get_accessible()->set_description(help_);
  pack_start(label_, Gtk::PACK_SHRINK);
  pack_start(icon_box_, Gtk::PACK_SHRINK);
}

}  // namespace qv::autotracking
