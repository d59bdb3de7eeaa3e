#include "quillvane/screens/task_editor/task_editor_controls.h"

#include <utility>

#include "quillvane/services/workspaces/workspace_metadata.h"

namespace qv {

BillableSelection billableSelectionOf(std::optional<bool> isBillable) {
  if (!isBillable) return BillableSelection::auto_;
  return *isBillable ? BillableSelection::billable : BillableSelection::nonBillable;
}

std::optional<bool> billableValueOf(BillableSelection selection) {
  switch (selection) {
    case BillableSelection::billable:
      return true;
    case BillableSelection::nonBillable:
      return false;
    case BillableSelection::auto_:
      break;
  }
  return std::nullopt;
}

std::string billableHintText(bool hasProjectDefault, bool projectDefault, BillableSelection selection) {
  if (selection != BillableSelection::auto_) return "Explicit override";
  if (hasProjectDefault) {
    return std::string("Auto (project default: ") + (projectDefault ? "Billable" : "Non-billable") + ")";
  }
  return "Auto (defaults to Non-billable)";
}

struct WorkspacePicker::Chip {
  Gtk::ToggleButton button;
};

WorkspacePicker::WorkspacePicker() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6) {}
WorkspacePicker::~WorkspacePicker() = default;

void WorkspacePicker::update(std::optional<std::string> selectedWorkspaceId, OnSelected onSelected,
                             const std::vector<WorkspaceMetadata>& workspaces,
                             const std::vector<std::string>& workspaceIdsWithKeys, bool enabled) {
  selected_ = std::move(selectedWorkspaceId);
  on_selected_ = std::move(onSelected);
  enabled_ = enabled;
  (void)workspaces;
  (void)workspaceIdsWithKeys;
}

std::vector<Gtk::ToggleButton*> WorkspacePicker::chips() const {
  std::vector<Gtk::ToggleButton*> shown;
  for (const auto& chip : chips_) shown.push_back(&chip->button);
  return shown;
}

Gtk::ToggleButton* WorkspacePicker::chipFor(const std::string&) const { return nullptr; }
void WorkspacePicker::rebuild(const std::vector<WorkspaceMetadata>&) {}
void WorkspacePicker::chipToggled(std::size_t) {}
void WorkspacePicker::showSelection() {}

struct BillableToggle::Segment {
  Gtk::ToggleButton button;
  Gtk::Label label;
};

BillableToggle::BillableToggle() : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0) {
  for (int i = 0; i < 3; ++i) segments_.push_back(std::make_unique<Segment>());
}
BillableToggle::~BillableToggle() = default;

void BillableToggle::update(BillableSelection selection, OnSelected onSelected) {
  selected_ = selection;
  on_selected_ = std::move(onSelected);
}

Gtk::ToggleButton& BillableToggle::segment(BillableSelection selection) {
  return segments_[static_cast<std::size_t>(selection)]->button;
}
Gtk::Label& BillableToggle::segmentLabel(BillableSelection selection) {
  return segments_[static_cast<std::size_t>(selection)]->label;
}
void BillableToggle::on_size_allocate(Gtk::Allocation& allocation) { Gtk::Box::on_size_allocate(allocation); }
void BillableToggle::on_style_updated() { Gtk::Box::on_style_updated(); }
void BillableToggle::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  Gtk::Box::on_hierarchy_changed(previousToplevel);
}
void BillableToggle::segmentToggled(BillableSelection) {}
void BillableToggle::showSelection() {}
void BillableToggle::applyCompact(bool compact) { compact_ = compact; }
void BillableToggle::applyColors() {}

TaskEditorPrivacyControls::TaskEditorPrivacyControls() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6) {}
TaskEditorPrivacyControls::~TaskEditorPrivacyControls() = default;

void TaskEditorPrivacyControls::update(bool locked, std::optional<std::string> selectedWorkspaceId,
                                       const std::vector<WorkspaceMetadata>& workspaces,
                                       const std::vector<std::string>& workspaceIdsWithKeys,
                                       WorkspacePicker::OnSelected onWorkspaceSelected,
                                       BillableSelection billableSelection,
                                       BillableToggle::OnSelected onBillableSelected, const std::string& billableHint) {
  (void)locked;
  picker_.update(std::move(selectedWorkspaceId), std::move(onWorkspaceSelected), workspaces, workspaceIdsWithKeys,
                 true);
  toggle_.update(billableSelection, std::move(onBillableSelected));
  hint_.set_text(billableHint);
}

TaskEditorFooterActions::TaskEditorFooterActions() : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8) {}
TaskEditorFooterActions::~TaskEditorFooterActions() = default;

void TaskEditorFooterActions::update(const schema::EpochEntity& epoch, bool locked, std::function<void()> onDelete,
                                     std::function<void()> onSave, std::function<void()> onCancel) {
  (void)epoch;
  (void)locked;
  on_delete_ = std::move(onDelete);
  on_save_ = std::move(onSave);
  on_cancel_ = std::move(onCancel);
}

void TaskEditorFooterActions::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  Gtk::Box::on_hierarchy_changed(previousToplevel);
}
void TaskEditorFooterActions::applyColors() {}

RelatedActivities::RelatedActivities() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6) {}
RelatedActivities::~RelatedActivities() = default;

void RelatedActivities::update(std::vector<schema::EpochEntity> related, OnOpen onOpen) {
  related_ = std::move(related);
  on_open_ = std::move(onOpen);
}

std::size_t RelatedActivities::pageCount() const {
  return related_.empty() ? 0 : (related_.size() + kRowsPerPage - 1) / kRowsPerPage;
}
void RelatedActivities::showPage(std::size_t page) { page_ = page; }
void RelatedActivities::fillPage() {}
void RelatedActivities::rowActivated(Gtk::ListBoxRow*) {}

}  // namespace qv
