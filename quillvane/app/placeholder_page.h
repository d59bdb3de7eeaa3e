// A plain page for a screen this build does not have yet: the page frame
// titled with the screen's name and the name again in its body, so every
// route opens and the program runs end to end.
#pragma once

#include <gtkmm.h>

#include <string>

#include "quillvane/widgets/base_scaffold.h"

namespace qv {

class PlaceholderPage : public BaseScaffold {
 public:
  // `detail`, when not empty, is a second line (e.g. the address a screen is for).
  explicit PlaceholderPage(const std::string& screenName, const std::string& detail = "");

  const std::string& screenName() const { return screen_name_; }
  Gtk::Label& nameLabel() { return name_; }
  Gtk::Label& detailLabel() { return detail_; }

 private:
  std::string screen_name_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Label name_;
  Gtk::Label detail_;
};

}  // namespace qv
