// A labelled drop-down of the privacy screens: a caption above a button that
// shows the chosen item and opens a menu of the items, each its label
// (ellipsized) with an optional information icon whose tooltip explains it.
// Choosing an item calls the callback with its index; the shown item changes
// only through setActive, so the owner decides what a choice means.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv::autotracking {

struct PrivacyDropdownItem {
  std::string key;  // widget name of the menu item
  std::string label;
  std::string explanation;  // no icon when empty
};

class PrivacyDropdown : public Gtk::Box {
 public:
  PrivacyDropdown(std::string caption, std::vector<PrivacyDropdownItem> items, std::size_t active,
                  std::function<void(std::size_t)> onChosen);

  std::size_t active() const { return active_; }
  void setActive(std::size_t index);
  const std::vector<PrivacyDropdownItem>& items() const { return items_; }

  Gtk::MenuButton& button() { return button_; }
  Gtk::Menu& menu() { return menu_; }
  std::vector<Gtk::MenuItem*> menuItems() { return menu_items_; }
  Gtk::Label& shownLabel() { return shown_; }

 private:
  std::vector<PrivacyDropdownItem> items_;
  std::size_t active_;
  std::function<void(std::size_t)> on_chosen_;
  Gtk::Label caption_;
  Gtk::MenuButton button_;
  Gtk::Box button_row_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Label shown_;
  Gtk::Image arrow_;
  Gtk::Menu menu_;
  std::vector<Gtk::MenuItem*> menu_items_;
};

}  // namespace qv::autotracking
