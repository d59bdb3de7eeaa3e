// The controls the task editor places below its title, note and time range:
// privacy (workspace picker and billable selector with its hint), the footer
// with Delete, Save and Cancel, and the table of related activities.
//
// None of them keeps state of its own: the page passes the values to
// update() and receives every choice through a callback; it then redraws by
// calling update() again. A callback is always the last thing a control does
// in its event handler, so the page may rebuild or destroy the control from
// inside the callback.
#pragma once

#include <gtkmm.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/widgets/classification/billable_toggle.h"
#include "quillvane/widgets/classification/workspace_picker.h"
#include "quillvane/widgets/theme_css/scheme_css.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv {

class WorkspaceMetadata;
struct ColorScheme;

namespace task_editor_detail {
using ::qv::SchemeCss;
}  // namespace task_editor_detail

// "Explicit override", "Auto (project default: Billable)",
// "Auto (project default: Non-billable)" or "Auto (defaults to Non-billable)".
std::string billableHintText(bool hasProjectDefault, bool projectDefault, BillableSelection selection);

// Locked: only the lock row. Otherwise a divider, the "Team" section with
// the picker (only when there are workspaces), the "Billable" section with
// the toggle and the hint below it.
class TaskEditorPrivacyControls : public Gtk::Box {
 public:
  TaskEditorPrivacyControls();
  ~TaskEditorPrivacyControls() override;

  void update(bool locked, std::optional<std::string> selectedWorkspaceId,
              const std::vector<WorkspaceMetadata>& workspaces, const std::vector<std::string>& workspaceIdsWithKeys,
              WorkspacePicker::OnSelected onWorkspaceSelected, BillableSelection billableSelection,
              BillableToggle::OnSelected onBillableSelected, const std::string& billableHint);

  Gtk::Widget& lockedRow() { return locked_row_; }
  Gtk::Label& lockedLabel() { return locked_label_; }
  Gtk::Widget& unlockedControls() { return unlocked_; }
  Gtk::Widget& teamSection() { return team_; }
  Gtk::Label& teamLabel() { return team_label_; }
  Gtk::Label& billableLabel() { return billable_label_; }
  WorkspacePicker& workspacePicker() { return picker_; }
  BillableToggle& billableToggle() { return toggle_; }
  Gtk::Label& billableHintLabel() { return hint_; }

 private:
  Gtk::Box locked_row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image lock_icon_;
  Gtk::Label locked_label_;
  Gtk::Box unlocked_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Separator divider_;
  Gtk::Box team_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Label team_label_;
  WorkspacePicker picker_;
  Gtk::Label billable_label_;
  BillableToggle toggle_;
  Gtk::Label hint_;
};

// Delete on the left (only for a saved Epoch, in the error colour); Save
// (disabled while locked) and Cancel on the right. No confirmation.
class TaskEditorFooterActions : public Gtk::Box {
 public:
  TaskEditorFooterActions();
  ~TaskEditorFooterActions() override;

  void update(const schema::EpochEntity& epoch, bool locked, std::function<void()> onDelete,
              std::function<void()> onSave, std::function<void()> onCancel);

  Gtk::Button& deleteButton() { return delete_; }
  Gtk::Button& saveButton() { return save_; }
  Gtk::Button& cancelButton() { return cancel_; }

 protected:
  void on_hierarchy_changed(Gtk::Widget* previousToplevel) override;

 private:
  std::function<void()> on_delete_;
  std::function<void()> on_save_;
  std::function<void()> on_cancel_;
  Gtk::Button delete_;
  Gtk::Box right_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button save_;
  Gtk::Button cancel_;
  task_editor_detail::SchemeCss css_;
};

// A paged table "Activity" / "Notes" of the related Epochs, at most 10 rows
// a page, in the list's order. Selecting a row opens that Epoch.
class RelatedActivities : public Gtk::Box {
 public:
  using OnOpen = std::function<void(const schema::EpochEntity&)>;

  static constexpr std::size_t kRowsPerPage = 10;

  RelatedActivities();
  ~RelatedActivities() override;

  // Keeps the page shown while it still exists in the new list.
  void update(std::vector<schema::EpochEntity> related, OnOpen onOpen);

  std::size_t page() const { return page_; }
  std::size_t pageCount() const;
  void showPage(std::size_t page);

  Gtk::Label& activityHeader() { return activity_header_; }
  Gtk::Label& notesHeader() { return notes_header_; }
  Gtk::ListBox& rows() { return rows_; }
  // Rows on the shown page: title, time label and note of each.
  struct ShownRow {
    Gtk::ListBoxRow* row;
    Gtk::Label* title;
    Gtk::Label* time;
    Gtk::Label* notes;
  };
  const std::vector<ShownRow>& shownRows() const { return shown_; }
  Gtk::Label& rangeLabel() { return range_label_; }
  Gtk::Button& previousButton() { return previous_; }
  Gtk::Button& nextButton() { return next_; }

 private:
  void fillPage();
  void rowActivated(Gtk::ListBoxRow* row);

  std::vector<schema::EpochEntity> related_;
  OnOpen on_open_;
  std::size_t page_ = 0;

  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 12};
  Gtk::Label activity_header_;
  Gtk::Label notes_header_;
  Gtk::ListBox rows_;
  std::vector<ShownRow> shown_;
  Gtk::Box pager_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Label range_label_;
  Gtk::Button previous_;
  Gtk::Button next_;
};

}  // namespace qv
