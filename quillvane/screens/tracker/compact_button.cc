#include "quillvane/screens/tracker/compact_button.h"

namespace qv {

void useCompactSides(Gtk::Button& button) {
  // One rule for the whole screen, ranked over the theme's: a provider on
  // each button would restyle every tile of a long list on its own.
  static const bool installed = [] {
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data("button.qv-compact-sides { padding-left: 14px; padding-right: 14px; }");
    Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), provider,
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    return true;
  }();
  (void)installed;
  button.get_style_context()->add_class("qv-compact-sides");
}

}  // namespace qv
