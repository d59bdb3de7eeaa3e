// A "Learn more" text button with a circled-i icon that opens a dialog
// explaining one topic. Assistive technology sees one button named "Learn
// more about <title>" with the hint "Opens a detailed explanation."; the
// dialog has the topic as its title, the explanation (scrolling when long) and
// one "Close" action.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <string>

namespace qv {

class AccessibleHelpButton : public Gtk::Button {
 public:
  AccessibleHelpButton(std::string title, std::string explanation);
  ~AccessibleHelpButton() override;

  const std::string& title() const { return title_; }
  // The open explanation dialog, or nullptr.
  Gtk::Dialog* dialog() { return dialog_.get(); }

 protected:
  void on_clicked() override;

 private:
  void openDialog();

  std::string title_;
  std::string explanation_;
  Gtk::Box content_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Image icon_;
  Gtk::Label label_{"Learn more"};
  std::unique_ptr<Gtk::Dialog> dialog_;
};

}  // namespace qv
