#include "quillvane/screens/tracker/tracker_menu_button.h"

#include <utility>

namespace qv {

Gtk::MenuItem* trackerMenuEntry(const std::string& text, Gtk::Widget* lead, const char* iconName, int maxWidthChars) {
  auto* item = new Gtk::MenuItem();
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  if (lead != nullptr) {
    row->pack_start(*lead, false, false);
  } else if (iconName != nullptr) {
    auto* icon = Gtk::manage(new Gtk::Image());
    icon->set_from_icon_name(iconName, Gtk::ICON_SIZE_MENU);
    row->pack_start(*icon, false, false);
  }
  auto* label = Gtk::manage(new Gtk::Label(text));
  label->set_xalign(0);
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  if (maxWidthChars >= 0) label->set_max_width_chars(maxWidthChars);
  row->pack_start(*label, true, true);
  item->add(*row);
  if (auto object = item->get_accessible()) object->set_name(text);
  return item;
}

TrackerMenuButton::TrackerMenuButton() { set_popup(menu_); }

TrackerMenuButton::~TrackerMenuButton() { unset_popup(); }

Gtk::MenuItem* TrackerMenuButton::entry(const std::string& value) {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (values_[i] == value) return items_[i].get();
  }
  return nullptr;
}

void TrackerMenuButton::on_toggled() {
  // The default handler pops the menu up and sizes its window for the
  // entries it holds then, before any handler of the signal runs: the menu
  // is built for this moment first, or it opens at the size of the last one
  // and scrolls.
  if (get_active()) rebuildMenu();
  Gtk::MenuButton::on_toggled();
}

void TrackerMenuButton::openMenu() {
  // A menu taken down without its deactivation leaves the button pressed.
  if (get_active()) set_active(false);
  set_active(true);
}

void TrackerMenuButton::closeMenu() { set_active(false); }

void TrackerMenuButton::clearEntries() {
  for (auto& item : items_) menu_.remove(*item);
  items_.clear();
  values_.clear();
}

void TrackerMenuButton::appendEntry(Gtk::MenuItem* item, std::string value) {
  menu_.append(*item);
  items_.emplace_back(item);
  values_.push_back(std::move(value));
}

}  // namespace qv
