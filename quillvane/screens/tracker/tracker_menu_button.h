// TrackerMenuButton: a toolbar button whose menu is built again each time it
// opens. Entries carry a value ("" for a divider), so tests and callers can
// find them by what they do rather than by position.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <string>
#include <vector>

namespace qv {

// A menu row: an icon (or `lead`, when given) before an ellipsized label; the
// label is also the row's accessible name. `maxWidthChars` < 0 leaves the
// width to the menu.
Gtk::MenuItem* trackerMenuEntry(const std::string& text, Gtk::Widget* lead = nullptr, const char* iconName = nullptr,
                                int maxWidthChars = -1);

class TrackerMenuButton : public Gtk::MenuButton {
 public:
  TrackerMenuButton();
  ~TrackerMenuButton() override;

  bool menuOpen() const { return menu_.get_visible(); }
  // Builds the menu for this moment and opens it under the button.
  void openMenu();
  void closeMenu();

  // --- For tests
  Gtk::Menu& menu() { return menu_; }
  // The values of the entries of the menu last built, in order.
  const std::vector<std::string>& entryValues() const { return values_; }
  Gtk::MenuItem* entry(const std::string& value);

 protected:
  virtual void rebuildMenu() = 0;
  void on_toggled() override;
  void clearEntries();
  // Takes `item` into the menu, after the entries already there.
  void appendEntry(Gtk::MenuItem* item, std::string value);
  const std::vector<std::unique_ptr<Gtk::MenuItem>>& entries() const { return items_; }

  Gtk::Menu menu_;

 private:
  std::vector<std::unique_ptr<Gtk::MenuItem>> items_;
  std::vector<std::string> values_;
};

}  // namespace qv
