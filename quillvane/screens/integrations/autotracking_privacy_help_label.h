// Small pieces of the privacy screens: a text followed by an information
// icon whose tooltip explains it, the row only as wide as its content.
// Tooltips appear after GTK's hover delay of 500 ms and wrap at 280 px.
#pragma once

#include <gtkmm.h>

#include <optional>
#include <string>

namespace qv::autotracking {

// Gives `widget` a tooltip of `text` wrapped at 280 px.
void setWrappedTooltip(Gtk::Widget& widget, std::string text);

class AutotrackingPrivacyHelpLabel : public Gtk::Box {
 public:
  // `styleClass` is a theme class for the label ("title-medium"); the body
  // style when absent.
  AutotrackingPrivacyHelpLabel(std::string label, std::string help, std::optional<std::string> styleClass = {});

  Gtk::Label& label() { return label_; }
  Gtk::Image& icon() { return icon_; }
  Gtk::EventBox& iconBox() { return icon_box_; }
  const std::string& help() const { return help_; }

 private:
  std::string help_;
  Gtk::Label label_;
  Gtk::EventBox icon_box_;
  Gtk::Image icon_;
};

}  // namespace qv::autotracking
