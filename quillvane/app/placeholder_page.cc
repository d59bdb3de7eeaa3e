#include "quillvane/app/placeholder_page.h"

namespace qv {

PlaceholderPage::PlaceholderPage(const std::string& screenName, const std::string& detail)
    : BaseScaffold(screenName, {}, Options{}), screen_name_(screenName), name_(screenName), detail_(detail) {
  set_name("qv-placeholder-page");
  column_.set_valign(Gtk::ALIGN_CENTER);
  column_.set_vexpand(true);
  name_.get_style_context()->add_class("qv-headline");
  column_.pack_start(name_, Gtk::PACK_SHRINK);
  if (!detail.empty()) {
    detail_.get_style_context()->add_class("qv-muted");
    detail_.set_selectable(true);
    column_.pack_start(detail_, Gtk::PACK_SHRINK);
  }
  body().pack_start(column_, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
}

}  // namespace qv
