#include "quillvane/screens/integrations/integration_widgets.h"

#include <utility>

namespace qv::integrations {

void nameWidget(Gtk::Widget& widget, const std::string& name) {
  widget.set_name(name);
  widget.get_accessible()->set_name(name);
}

Gtk::Label& textLabel(const std::string& text, const char* styleClass) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_line_wrap(true);
  label->set_max_width_chars(44);
  if (styleClass != nullptr) label->get_style_context()->add_class(styleClass);
  return *label;
}

Gtk::Label& errorLabel(const std::string& text) {
  Gtk::Label& label = textLabel(text);
  label.get_style_context()->add_class("error");
  return label;
}

Gtk::CheckButton& checkRow(const std::string& label, bool active, std::function<void(bool)> onChange) {
  auto* check = Gtk::make_managed<Gtk::CheckButton>(label);
  check->set_active(active);
  check->signal_toggled().connect([check, onChange = std::move(onChange)] { onChange(check->get_active()); });
  return *check;
}

CollapsibleSection::CollapsibleSection(const std::string& title, bool expanded, std::function<void(bool)> onToggle,
                                       const std::string& collapsedTooltip)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4), title_(title) {
  arrow_.set_from_icon_name(expanded ? "pan-down-symbolic" : "pan-end-symbolic", Gtk::ICON_SIZE_BUTTON);
  title_.set_xalign(0);
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  titles_.pack_start(title_, Gtk::PACK_SHRINK);
  subtitle_.set_xalign(0);
  subtitle_.get_style_context()->add_class("dim-label");
  subtitle_.set_no_show_all(true);
  titles_.pack_start(subtitle_, Gtk::PACK_SHRINK);
  toggle_content_.pack_start(arrow_, Gtk::PACK_SHRINK);
  toggle_content_.pack_start(titles_, Gtk::PACK_EXPAND_WIDGET);
  toggle_.add(toggle_content_);
  toggle_.set_relief(Gtk::RELIEF_NONE);
  toggle_.set_hexpand(true);
  nameWidget(toggle_, title);
  if (!expanded && !collapsedTooltip.empty()) toggle_.set_tooltip_text(collapsedTooltip);
  toggle_.signal_clicked().connect([expanded, onToggle = std::move(onToggle)] { onToggle(!expanded); });
  header_.pack_start(toggle_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(header_, Gtk::PACK_SHRINK);
  body_.set_margin_start(16);
  if (expanded) pack_start(body_, Gtk::PACK_SHRINK);
  show_all_children();
}

void CollapsibleSection::setSubtitle(const std::string& text) {
  subtitle_.set_text(text);
  subtitle_.set_visible(!text.empty());
}

void clearBox(Gtk::Box& box) {
  // Deleting a child takes it out of its box.
  for (Gtk::Widget* child : box.get_children()) delete child;
}

}  // namespace qv::integrations
