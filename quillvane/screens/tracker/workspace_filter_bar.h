// WorkspaceFilterBar: the chips above the Epoch list. Without workspaces it
// is a thin spacer; otherwise "All tasks" and one chip per workspace (a dot
// in its colour and its name), the selected one highlighted. A tap selects
// that filter; there is no chip for the private filter.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <vector>

#include "base/async/subscription.h"
#include "quillvane/bloc/workspace_filter_bloc.h"

namespace qv {

class WorkspaceFilterBar : public Gtk::Stack {
 public:
  explicit WorkspaceFilterBar(std::shared_ptr<WorkspaceFilterBloc> filter);
  ~WorkspaceFilterBar() override;

  // "All tasks" first, then the workspaces in the list's order; empty while
  // the spacer shows.
  std::vector<Gtk::ToggleButton*> chips() const;

 private:
  void rebuild();
  void showSelection();

  std::shared_ptr<WorkspaceFilterBloc> filter_;
  std::vector<WorkspaceMetadata> workspaces_;
  WorkspaceFilter selected_ = AllFilter{};
  bool applying_ = false;

  Gtk::Box spacer_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 6};
  std::vector<std::unique_ptr<Gtk::ToggleButton>> chips_;
  std::vector<WorkspaceFilter> chip_filters_;
  Subscription workspaces_subscription_;
  Subscription filter_subscription_;
};

}  // namespace qv
