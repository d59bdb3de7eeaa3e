#include "quillvane/widgets/classification/workspace_picker.h"

#include <algorithm>
#include <utility>

#include "quillvane/screens/tracker/workspace_dot.h"
#include "quillvane/services/workspaces/workspace_metadata.h"

namespace qv {

struct WorkspacePicker::Chip {
  std::optional<std::string> workspaceId;
  Gtk::ToggleButton button;
  Gtk::Box content{Gtk::ORIENTATION_HORIZONTAL, 6};
  std::unique_ptr<WorkspaceDot> dot;
  Gtk::Label label;
};

WorkspacePicker::WorkspacePicker() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6) {
  set_name("task-editor-workspace-picker");
  scroller_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
  scroller_.add(row_);
  row_.set_margin_bottom(4);
  pack_start(scroller_, false, false);

  hint_icon_.set_from_icon_name("dialog-information-symbolic", Gtk::ICON_SIZE_MENU);
  hint_icon_.get_style_context()->add_class("qv-icon");
  hint_label_.set_text("Finish team setup to share work with disabled teams");
  hint_label_.set_xalign(0);
  hint_label_.set_line_wrap(true);
  hint_label_.get_style_context()->add_class("qv-muted");
  hint_.pack_start(hint_icon_, false, false);
  hint_.pack_start(hint_label_, true, true);
  hint_.show_all();
  hint_.set_no_show_all(true);
  hint_.hide();
  pack_start(hint_, false, false);

  // The private chip is always there.
  auto chip = std::make_unique<Chip>();
  chip->label.set_text("Private");
  chip->content.pack_start(chip->label, false, false);
  chips_.push_back(std::move(chip));
  std::vector<WorkspaceMetadata> none;
  rebuild(none);
}

WorkspacePicker::~WorkspacePicker() = default;

void WorkspacePicker::update(std::optional<std::string> selectedWorkspaceId, OnSelected onSelected,
                             const std::vector<WorkspaceMetadata>& workspaces,
                             const std::vector<std::string>& workspaceIdsWithKeys, bool enabled) {
  selected_ = std::move(selectedWorkspaceId);
  on_selected_ = std::move(onSelected);
  enabled_ = enabled;
  std::vector<std::string> ids;
  std::vector<std::string> names;
  for (const WorkspaceMetadata& workspace : workspaces) {
    ids.push_back(workspace.id());
    names.push_back(workspace.name());
  }
  if (ids != shown_ids_ || names != shown_names_) {
    shown_ids_ = std::move(ids);
    shown_names_ = std::move(names);
    rebuild(workspaces);
  }
  bool anyWithoutKey = false;
  for (const auto& chip : chips_) {
    bool tappable = enabled_;
    if (chip->workspaceId) {
      const bool hasKey = std::find(workspaceIdsWithKeys.begin(), workspaceIdsWithKeys.end(), *chip->workspaceId) !=
                          workspaceIdsWithKeys.end();
      anyWithoutKey = anyWithoutKey || !hasKey;
      tappable = tappable && hasKey;
    }
    chip->button.set_sensitive(tappable);
    if (chip->dot) chip->dot->set_opacity(tappable ? 1.0 : 0.38);
  }
  hint_.set_visible(anyWithoutKey);
  showSelection();
}

std::vector<Gtk::ToggleButton*> WorkspacePicker::chips() const {
  std::vector<Gtk::ToggleButton*> shown;
  for (const auto& chip : chips_) shown.push_back(&chip->button);
  return shown;
}

Gtk::ToggleButton* WorkspacePicker::chipFor(const std::string& workspaceId) const {
  for (const auto& chip : chips_) {
    if (chip->workspaceId == workspaceId) return &chip->button;
  }
  return nullptr;
}

void WorkspacePicker::rebuild(const std::vector<WorkspaceMetadata>& workspaces) {
  // Keep the private chip, replace the others.
  for (std::size_t i = 1; i < chips_.size(); ++i) row_.remove(chips_[i]->button);
  chips_.resize(1);
  for (const WorkspaceMetadata& workspace : workspaces) {
    auto chip = std::make_unique<Chip>();
    chip->workspaceId = workspace.id();
    chip->dot = std::make_unique<WorkspaceDot>(workspace.id());
    chip->label.set_text(workspace.name());
    chip->content.pack_start(*chip->dot, false, false);
    chip->content.pack_start(chip->label, false, false);
    chips_.push_back(std::move(chip));
  }
  for (std::size_t index = 0; index < chips_.size(); ++index) {
    Chip& chip = *chips_[index];
    if (chip.button.get_parent() != nullptr) continue;
    chip.button.set_name(chip.workspaceId ? "workspace-chip-" + *chip.workspaceId : "workspace-chip-private");
    chip.button.add(chip.content);
    chip.button.get_style_context()->add_class("qv-outlined");
    chip.button.signal_toggled().connect([this, index] { chipToggled(index); });
    chip.button.show_all();
    row_.pack_start(chip.button, false, false);
  }
  row_.show_all();
}

void WorkspacePicker::chipToggled(std::size_t index) {
  if (applying_ || index >= chips_.size()) return;
  Chip& chip = *chips_[index];
  const std::optional<std::string> chosen = chip.workspaceId;
  const bool tappable = chip.button.get_sensitive();
  // The chips show what the page passes, not the tap.
  showSelection();
  if (!tappable || !on_selected_) return;
  OnSelected callback = on_selected_;
  callback(chosen);
}

void WorkspacePicker::showSelection() {
  applying_ = true;
  for (const auto& chip : chips_) {
    const bool selected = chip->workspaceId == selected_;
    chip->button.set_active(selected);
    auto style = chip->button.get_style_context();
    if (selected) {
      style->add_class("qv-filled");
    } else {
      style->remove_class("qv-filled");
    }
  }
  applying_ = false;
}

}  // namespace qv
