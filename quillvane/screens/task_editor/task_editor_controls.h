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

#include "quillvane_schema/tables/epoch_entity.h"

namespace qv {

class WorkspaceMetadata;
struct ColorScheme;

namespace task_editor_detail {

// CSS of a few widgets made from the colour scheme of the frame they are
// shown in, made again when that frame's theme changes.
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

}  // namespace task_editor_detail

// `auto_` leaves the Epoch's billable value absent (the project default
// applies); the other two set it to true or false. (`auto` is taken.)
enum class BillableSelection { auto_, billable, nonBillable };

BillableSelection billableSelectionOf(std::optional<bool> isBillable);
std::optional<bool> billableValueOf(BillableSelection selection);

// "Explicit override", "Auto (project default: Billable)",
// "Auto (project default: Non-billable)" or "Auto (defaults to Non-billable)".
std::string billableHintText(bool hasProjectDefault, bool projectDefault, BillableSelection selection);

// A row of chips: "Private", then one per workspace with a dot in its
// identity colour. Only workspaces whose team key this device holds can be
// chosen; when any cannot, a setup hint follows below the row.
class WorkspacePicker : public Gtk::Box {
 public:
  // The chosen workspace id; none = private.
  using OnSelected = std::function<void(std::optional<std::string>)>;

  WorkspacePicker();
  ~WorkspacePicker() override;

  void update(std::optional<std::string> selectedWorkspaceId, OnSelected onSelected,
              const std::vector<WorkspaceMetadata>& workspaces, const std::vector<std::string>& workspaceIdsWithKeys,
              bool enabled);

  // "Private" first, then the workspaces in the list's order.
  std::vector<Gtk::ToggleButton*> chips() const;
  // The chip of a workspace id, or nullptr.
  Gtk::ToggleButton* chipFor(const std::string& workspaceId) const;
  Gtk::Widget& setupHint() { return hint_; }
  Gtk::Label& setupHintLabel() { return hint_label_; }

 private:
  struct Chip;
  void rebuild(const std::vector<WorkspaceMetadata>& workspaces);
  void chipToggled(std::size_t index);
  void showSelection();

  std::optional<std::string> selected_;
  OnSelected on_selected_;
  std::vector<std::string> shown_ids_;
  std::vector<std::string> shown_names_;
  bool enabled_ = true;
  bool applying_ = false;

  Gtk::ScrolledWindow scroller_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 6};
  std::vector<std::unique_ptr<Chip>> chips_;
  Gtk::Box hint_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Image hint_icon_;
  Gtk::Label hint_label_;
};

// A full-width segmented control: "Auto", "Billable", "Non-billable", exactly
// one selected. Compact below 360 px of width.
class BillableToggle : public Gtk::Box {
 public:
  using OnSelected = std::function<void(BillableSelection)>;

  static constexpr int kCompactBelowWidth = 360;

  BillableToggle();
  ~BillableToggle() override;

  void update(BillableSelection selection, OnSelected onSelected);

  // In enumeration order.
  Gtk::ToggleButton& segment(BillableSelection selection);
  Gtk::Label& segmentLabel(BillableSelection selection);
  bool compact() const { return compact_; }

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;
  void on_hierarchy_changed(Gtk::Widget* previousToplevel) override;

 private:
  struct Segment;
  void segmentToggled(BillableSelection value);
  void showSelection();
  void applyCompact(bool compact);

  BillableSelection selected_ = BillableSelection::auto_;
  OnSelected on_selected_;
  bool applying_ = false;
  bool compact_ = false;
  sigc::connection compact_idle_;
  std::vector<std::unique_ptr<Segment>> segments_;
  std::unique_ptr<task_editor_detail::SchemeCss> css_;
};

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
