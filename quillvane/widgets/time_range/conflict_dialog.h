// The dialog shown when a range overlaps saved Epochs: the overlapping ones,
// the free slot the manager suggests, and the choices to take it, to fix the
// range by hand, or to cancel. Each press runs exactly one callback; the
// owner closes the dialog.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <vector>

#include "quillvane/widgets/time_range/date_time_range_manager.h"

namespace qv {

class ConflictDialog : public Gtk::Dialog {
 public:
  using OnAccept = std::function<void(std::optional<DateTime>, std::optional<DateTime>)>;

  ConflictDialog(std::vector<schema::EpochEntity> conflicts, DateTimeRangeManager& manager, OnAccept onAccept,
                 std::function<void()> onManageManually, std::function<void()> onCancel);

  // Recomputes the suggestion from the manager's current range.
  void refresh();

  const TimeSlotSuggestion& suggestion() const { return suggestion_; }
  Gtk::Button& suggestionButton() { return suggestion_button_; }
  Gtk::Button& manageManuallyButton() { return *manage_manually_; }
  Gtk::Button& cancelButton() { return *cancel_; }
  // One per conflict, in the order given: title and clock label.
  const std::vector<std::pair<Gtk::Label*, Gtk::Label*>>& rows() const { return rows_; }

 private:
  void addRow(Gtk::Grid& grid, int row, const schema::EpochEntity& conflict);

  std::vector<schema::EpochEntity> conflicts_;
  DateTimeRangeManager& manager_;
  OnAccept on_accept_;
  std::function<void()> on_manage_manually_;
  std::function<void()> on_cancel_;
  TimeSlotSuggestion suggestion_;
  Gtk::Button suggestion_button_;
  Gtk::Label suggestion_label_;
  Gtk::Button* manage_manually_ = nullptr;
  Gtk::Button* cancel_ = nullptr;
  std::vector<std::pair<Gtk::Label*, Gtk::Label*>> rows_;
};

}  // namespace qv
