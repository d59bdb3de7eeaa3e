// DesktopShortcutReferenceSheet: the searchable list of the day timeline's
// shortcuts, grouped by context, shown as a modal sheet from the bottom.
// Each row is one focusable, labelled stop; its key caps sit beside the
// texts on a wide row and under them on a narrow one.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillvane/screens/tracker/timeline/desktop_shortcut_catalog.h"

namespace qv {

class DesktopShortcutReferenceRow;

class DesktopShortcutReferenceSheet : public Gtk::Box {
 public:
  // Rows at least this wide show the caps beside the texts.
  static constexpr int kWideRowWidth = 420;
  static constexpr int kStandardHeight = 640;

  // close runs when the close button is pressed.
  explicit DesktopShortcutReferenceSheet(std::function<void()> close = {});
  ~DesktopShortcutReferenceSheet() override;

  Gtk::Entry& searchField() { return search_; }
  Gtk::Label& countLine() { return count_; }
  Gtk::Button& closeButton() { return close_; }
  const std::string& query() const { return query_; }
  // The rows shown now, in reading order.
  std::vector<Gtk::Widget*> rows() const;
  // Each row's texts and caps, for checks of the layout.
  Gtk::Widget* rowTexts(const std::string& id) const;
  Gtk::Widget* rowKeycaps(const std::string& id) const;
  // Shown only when nothing matches.
  Gtk::Label& emptyText() { return empty_; }

 protected:
  void on_map() override;

 private:
  void setQuery(std::string query);
  void rebuild();

  std::function<void()> onClose_;
  std::string query_;

  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label title_{"Keyboard shortcuts"};
  Gtk::Button close_;
  Gtk::Image close_icon_;
  Gtk::Label intro_;
  Gtk::Label search_label_{"Search shortcuts"};
  Gtk::Entry search_;
  Gtk::Label count_;
  Gtk::Label empty_{"No shortcuts match that search."};
  Gtk::ScrolledWindow scroller_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 4};
  std::vector<std::unique_ptr<Gtk::Widget>> groupHeadings_;
  std::vector<std::unique_ptr<DesktopShortcutReferenceRow>> rows_;
};

}  // namespace qv
