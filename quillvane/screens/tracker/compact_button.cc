#include "quillvane/screens/tracker/compact_button.h"

namespace qv {

void useCompactSides(Gtk::Button& button) {
  static const Glib::RefPtr<Gtk::CssProvider> compact = [] {
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data("button { padding-left: 14px; padding-right: 14px; }");
    return provider;
  }();
  button.get_style_context()->add_provider(compact, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace qv
