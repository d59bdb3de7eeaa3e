#include "quillvane/widgets/menu/hamburger_menu.h"

#include <utility>

namespace qv {

HamburgerMenu::HamburgerMenu(std::vector<HamburgerMenuOption> options, std::string tooltip)
    : options_(std::move(options)) {
  icon_.set_from_icon_name("open-menu-symbolic", Gtk::ICON_SIZE_BUTTON);
  set_image(icon_);
  set_relief(Gtk::RELIEF_NONE);
  set_tooltip_text(tooltip);
  get_accessible()->set_name(tooltip);
  for (std::size_t i = 0; i < options_.size(); ++i) {
    auto* item = Gtk::make_managed<Gtk::MenuItem>(options_[i].label);
    item->get_accessible()->set_name(options_[i].label);
    // The option runs once the menu is down, so it may rebuild the page.
    item->signal_activate().connect([this, i] {
      std::function<void()> callback = options_[i].callback;
      Glib::signal_idle().connect_once([callback] {
        if (callback) callback();
      });
    });
    menu_.append(*item);
  }
  menu_.show_all();
  set_popup(menu_);
}

}  // namespace qv
