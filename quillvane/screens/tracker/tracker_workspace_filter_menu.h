// TrackerWorkspaceFilterMenu: the timeline toolbar's compact workspace
// filter. A button with a filter icon and a short label of the selected
// filter ("All", "Private", the workspace's name, or "Workspace" once that
// workspace left the list); its menu offers "All tasks", "Private" and each
// available workspace behind a dot in its colour.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <string>
#include <vector>

#include "base/async/subscription.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/screens/tracker/tracker_menu_button.h"

namespace qv {

// The button's label for `filter` among `workspaces`.
std::string workspaceFilterMenuLabel(const WorkspaceFilter& filter, const std::vector<WorkspaceMetadata>& workspaces);

// Entry values: "filter-all", "filter-private", "filter-workspace:<id>".
class TrackerWorkspaceFilterMenu : public TrackerMenuButton {
 public:
  explicit TrackerWorkspaceFilterMenu(std::shared_ptr<WorkspaceFilterBloc> filter);
  ~TrackerWorkspaceFilterMenu() override;

  // --- For tests
  Gtk::Label& label() { return label_; }

 private:
  void rebuildMenu() override;
  void updateLabel();

  std::shared_ptr<WorkspaceFilterBloc> filter_;
  std::vector<WorkspaceMetadata> workspaces_;
  WorkspaceFilter selected_ = AllFilter{};
  Gtk::Box content_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Image icon_;
  Gtk::Label label_;
  Subscription workspaces_subscription_;
  Subscription filter_subscription_;
};

}  // namespace qv
