#include "quillvane/screens/tracker/workspace_filter_bar.h"

#include <utility>

#include "quillvane/screens/tracker/workspace_dot.h"

namespace qv {

WorkspaceFilterBar::WorkspaceFilterBar(std::shared_ptr<WorkspaceFilterBloc> filter) : filter_(std::move(filter)) {
  set_name("tracker-workspace-filter-bar");
  set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  set_vhomogeneous(false);
  spacer_.set_size_request(-1, 4);
  add(spacer_, "spacer");
  scroller_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
  scroller_.add(row_);
  row_.set_margin_bottom(6);
  add(scroller_, "chips");
  show_all();
  set_visible_child("spacer");

  workspaces_subscription_ = filter_->availableWorkspaces().listen([this](const std::vector<WorkspaceMetadata>& list) {
    workspaces_ = list;
    rebuild();
  });
  filter_subscription_ = filter_->filter().listen([this](const WorkspaceFilter& selected) {
    selected_ = selected;
    showSelection();
  });
}

WorkspaceFilterBar::~WorkspaceFilterBar() {
  workspaces_subscription_ = Subscription();
  filter_subscription_ = Subscription();
}

std::vector<Gtk::ToggleButton*> WorkspaceFilterBar::chips() const {
  std::vector<Gtk::ToggleButton*> shown;
  for (const auto& chip : chips_) shown.push_back(chip.get());
  return shown;
}

void WorkspaceFilterBar::rebuild() {
  chips_.clear();
  chip_filters_.clear();
  if (workspaces_.empty()) {
    set_visible_child("spacer");
    return;
  }
  auto addChip = [this](WorkspaceFilter filter, Gtk::Widget& content, const std::string& name) {
    auto chip = std::make_unique<Gtk::ToggleButton>();
    chip->set_name(name);
    chip->add(content);
    chip->get_style_context()->add_class("qv-outlined");
    const std::size_t index = chip_filters_.size();
    chip->signal_toggled().connect([this, index] {
      if (applying_) return;
      filter_->selectFilter(chip_filters_[index]);
      // A tap on the selected chip leaves it selected.
      showSelection();
    });
    row_.pack_start(*chip, false, false);
    chip_filters_.push_back(std::move(filter));
    chips_.push_back(std::move(chip));
  };
  addChip(AllFilter{}, *Gtk::manage(new Gtk::Label("All tasks")), "workspace-chip-all");
  for (const WorkspaceMetadata& workspace : workspaces_) {
    auto* content = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 6));
    content->pack_start(*Gtk::manage(new WorkspaceDot(workspace.id())), false, false);
    content->pack_start(*Gtk::manage(new Gtk::Label(workspace.name())), false, false);
    addChip(WorkspaceIdFilter{workspace.id()}, *content, "workspace-chip-" + workspace.id());
  }
  row_.show_all();
  set_visible_child("chips");
  showSelection();
}

void WorkspaceFilterBar::showSelection() {
  applying_ = true;
  for (std::size_t i = 0; i < chips_.size(); ++i) {
    const bool selected = chip_filters_[i] == selected_;
    chips_[i]->set_active(selected);
    auto style = chips_[i]->get_style_context();
    if (selected) {
      style->add_class("qv-filled");
    } else {
      style->remove_class("qv-filled");
    }
  }
  applying_ = false;
}

}  // namespace qv
