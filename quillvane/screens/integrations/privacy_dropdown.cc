#include "quillvane/screens/integrations/privacy_dropdown.h"

#include "quillvane/screens/integrations/autotracking_privacy_help_label.h"

namespace qv::autotracking {

PrivacyDropdown::PrivacyDropdown(std::string caption, std::vector<PrivacyDropdownItem> items, std::size_t active,
                                 std::function<void(std::size_t)> onChosen)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2),
      items_(std::move(items)),
      active_(active),
      on_chosen_(std::move(onChosen)),
      caption_(caption) {
  caption_.set_xalign(0);
  caption_.get_style_context()->add_class("qv-body-secondary");
  shown_.set_xalign(0);
  shown_.set_ellipsize(Pango::ELLIPSIZE_END);
  arrow_.set_from_icon_name("pan-down-symbolic", Gtk::ICON_SIZE_BUTTON);
  button_row_.pack_start(shown_, Gtk::PACK_EXPAND_WIDGET);
  button_row_.pack_end(arrow_, Gtk::PACK_SHRINK);
  button_.add(button_row_);
  button_.set_hexpand(true);
  button_.get_accessible()->set_name(caption);
  for (std::size_t i = 0; i < items_.size(); ++i) {
    auto* item = Gtk::make_managed<Gtk::MenuItem>();
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    auto* text = Gtk::make_managed<Gtk::Label>(items_[i].label);
    text->set_xalign(0);
    text->set_ellipsize(Pango::ELLIPSIZE_END);
    row->pack_start(*text, Gtk::PACK_EXPAND_WIDGET);
    if (!items_[i].explanation.empty()) {
      auto* icon = Gtk::make_managed<Gtk::Image>();
      icon->set_from_icon_name("dialog-information-symbolic", Gtk::ICON_SIZE_MENU);
      row->pack_end(*icon, Gtk::PACK_SHRINK);
      setWrappedTooltip(*item, items_[i].explanation);
    }
    item->add(*row);
    item->set_name(items_[i].key);
    item->get_accessible()->set_name(items_[i].label);
    item->signal_activate().connect([this, i] {
      if (on_chosen_) on_chosen_(i);
    });
    menu_.append(*item);
    menu_items_.push_back(item);
  }
  menu_.show_all();
  button_.set_popup(menu_);
  pack_start(caption_, Gtk::PACK_SHRINK);
  pack_start(button_, Gtk::PACK_SHRINK);
  setActive(active);
}

void PrivacyDropdown::setActive(std::size_t index) {
  if (index >= items_.size()) return;
  active_ = index;
  shown_.set_text(items_[index].label);
  const std::string caption = caption_.get_text();
  button_.get_accessible()->set_name(caption + ": " + items_[index].label);
  if (!items_[index].explanation.empty()) {
    button_.set_tooltip_text(items_[index].explanation);
  } else {
    button_.set_has_tooltip(false);
  }
}

}  // namespace qv::autotracking
