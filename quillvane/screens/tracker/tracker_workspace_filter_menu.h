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

namespace qv {

// The button's label for `filter` among `workspaces`.
std::string workspaceFilterMenuLabel(const WorkspaceFilter& filter, const std::vector<WorkspaceMetadata>& workspaces);

class TrackerWorkspaceFilterMenu : public Gtk::MenuButton {
 public:
  explicit TrackerWorkspaceFilterMenu(std::shared_ptr<WorkspaceFilterBloc> filter);
  ~TrackerWorkspaceFilterMenu() override;

  bool menuOpen() const { return menu_.get_visible(); }
  // Opens the menu under the button, rebuilt from the latest list.
  void openMenu();
  void closeMenu();

  // --- For tests
  Gtk::Label& label() { return label_; }
  Gtk::Menu& menu() { return menu_; }
  // "filter-all", "filter-private", "filter-workspace:<id>", in menu order.
  std::vector<std::string> entryValues() const { return values_; }
  Gtk::MenuItem* entry(const std::string& value);

 private:
  void rebuildMenu();
  void updateLabel();

  std::shared_ptr<WorkspaceFilterBloc> filter_;
  std::vector<WorkspaceMetadata> workspaces_;
  WorkspaceFilter selected_ = AllFilter{};
  Gtk::Box content_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Image icon_;
  Gtk::Label label_;
  Gtk::Menu menu_;
  std::vector<std::unique_ptr<Gtk::MenuItem>> items_;
  std::vector<std::string> values_;
  Subscription workspaces_subscription_;
  Subscription filter_subscription_;
};

}  // namespace qv
