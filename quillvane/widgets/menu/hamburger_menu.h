// A menu button with a menu icon that lists its options' labels in order;
// choosing one runs that option's callback. The button's accessible name is
// its tooltip, each entry's its label.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>
#include <vector>

namespace qv {

struct HamburgerMenuOption {
  std::string label;
  std::function<void()> callback;
};

class HamburgerMenu : public Gtk::MenuButton {
 public:
  explicit HamburgerMenu(std::vector<HamburgerMenuOption> options, std::string tooltip = "Menu");

 private:
  std::vector<HamburgerMenuOption> options_;
  Gtk::Menu menu_;
  Gtk::Image icon_;
};

}  // namespace qv
