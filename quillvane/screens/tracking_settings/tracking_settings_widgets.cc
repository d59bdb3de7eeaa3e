#include "quillvane/screens/tracking_settings/tracking_settings_widgets.h"

#include <memory>
#include <utility>

namespace qv::autotracking {

Gtk::Label& wrappedText(const std::string& text, const char* styleClass) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_line_wrap(true);
  label->set_max_width_chars(1);
  if (styleClass != nullptr) label->get_style_context()->add_class(styleClass);
  return *label;
}

Gtk::Label& statusLine(const std::string& label, const std::string& value) {
  return wrappedText(label + ": " + value);
}

Gtk::Box& statusRowWithIcon(const std::string& label, const std::string& value, bool ok) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name(ok ? "emblem-ok-symbolic" : "dialog-warning-symbolic", Gtk::ICON_SIZE_MENU);
  icon->set_valign(Gtk::ALIGN_START);
  row->pack_start(*icon, Gtk::PACK_SHRINK);
  Gtk::Label& line = statusLine(label, value);
  row->pack_start(line, Gtk::PACK_EXPAND_WIDGET);
  row->get_accessible()->set_name(line.get_text());
  return *row;
}

Gtk::Button& iconButton(const std::string& label, const std::string& iconName, const std::string& name,
                        const char* styleClass) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  auto* content = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  if (!iconName.empty()) {
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(iconName, Gtk::ICON_SIZE_BUTTON);
    content->pack_start(*icon, Gtk::PACK_SHRINK);
  }
  content->pack_start(*Gtk::make_managed<Gtk::Label>(label), Gtk::PACK_SHRINK);
  button->add(*content);
  button->set_name(name);
  button->set_halign(Gtk::ALIGN_START);
  button->get_accessible()->set_name(label);
  if (styleClass != nullptr) {
    button->get_style_context()->add_class(styleClass);
  } else {
    button->set_relief(Gtk::RELIEF_NONE);
  }
  return *button;
}

Gtk::Box& switchRow(const std::string& title, const std::string& subtitle, const std::string& name, bool active,
                    bool sensitive, std::function<void(bool)> changed, Gtk::Widget* leading) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  if (leading != nullptr) {
    leading->set_valign(Gtk::ALIGN_CENTER);
    row->pack_start(*leading, Gtk::PACK_SHRINK);
  }
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  texts->pack_start(wrappedText(title), Gtk::PACK_SHRINK);
  if (!subtitle.empty()) texts->pack_start(wrappedText(subtitle, "qv-body-secondary"), Gtk::PACK_SHRINK);
  auto* control = Gtk::make_managed<Gtk::Switch>();
  control->set_name(name);
  control->set_active(active);
  control->set_sensitive(sensitive);
  control->set_valign(Gtk::ALIGN_CENTER);
  control->get_accessible()->set_name(title);
  control->property_active().signal_changed().connect([control, changed = std::move(changed)] {
    if (changed) changed(control->get_active());
  });
  row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  row->pack_end(*control, Gtk::PACK_SHRINK);
  return *row;
}

Gtk::Widget* findNamedWidget(Gtk::Widget& root, const std::string& name) {
  if (root.get_name() == name) return &root;
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    for (Gtk::Widget* child : container->get_children()) {
      if (Gtk::Widget* found = findNamedWidget(*child, name)) return found;
    }
  }
  return nullptr;
}

Gtk::Label& sectionTitle(const std::string& title) {
  Gtk::Label& label = wrappedText(title, "qv-title");
  label.get_accessible()->set_role(Atk::ROLE_HEADING);
  return label;
}

}  // namespace qv::autotracking
