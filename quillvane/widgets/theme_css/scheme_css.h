// CSS of a few widgets made from the colour scheme of the frame they are
// shown in, made again when that frame's theme changes.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>
#include <vector>

namespace qv {

struct ColorScheme;

class SchemeCss {
 public:
  // `make` gets the scheme and a class name unique to the CSS it will give;
  // its rules must select that class.
  using Make = std::function<std::string(const ColorScheme&, const std::string& cssClass)>;

  SchemeCss(std::vector<Gtk::Widget*> targets, Make make);
  ~SchemeCss();

  // From the anchor's on_hierarchy_changed: follow the frame it is now in.
  void follow(Gtk::Widget& anchor);
  void refresh();

 private:
  std::vector<Gtk::Widget*> targets_;
  Make make_;
  Gtk::Widget* anchor_ = nullptr;
  sigc::connection theme_watch_;
  Glib::RefPtr<Gtk::CssProvider> provider_;
  std::string css_;
  std::string class_;
};

}  // namespace qv
