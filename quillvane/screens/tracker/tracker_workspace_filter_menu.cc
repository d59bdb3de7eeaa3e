#include "quillvane/screens/tracker/tracker_workspace_filter_menu.h"

#include <utility>

#include "quillvane/screens/tracker/workspace_dot.h"

namespace qv {

std::string workspaceFilterMenuLabel(const WorkspaceFilter& filter, const std::vector<WorkspaceMetadata>& workspaces) {
  if (std::holds_alternative<PrivateFilter>(filter)) return "Private";
  if (const auto* workspace = std::get_if<WorkspaceIdFilter>(&filter)) {
    for (const WorkspaceMetadata& known : workspaces) {
      if (known.id() == workspace->workspaceId) return known.name();
    }
    return "Workspace";
  }
  return "All";
}

TrackerWorkspaceFilterMenu::TrackerWorkspaceFilterMenu(std::shared_ptr<WorkspaceFilterBloc> filter)
    : filter_(std::move(filter)) {
  set_name("tracker-timeline-workspace-filter");
  set_tooltip_text("Filter timeline workspace");
  set_relief(Gtk::RELIEF_NONE);
  icon_.set_from_icon_name("view-list-symbolic", Gtk::ICON_SIZE_BUTTON);
  label_.set_ellipsize(Pango::ELLIPSIZE_END);
  label_.set_max_width_chars(10);
  label_.set_single_line_mode(true);
  content_.pack_start(icon_, false, false);
  content_.pack_start(label_, true, true);
  add(content_);
  set_size_request(48, -1);
  menu_.set_name("tracker-timeline-workspace-filter-menu");
  if (filter_) {
    workspaces_subscription_ = filter_->availableWorkspaces().listen([this](const std::vector<WorkspaceMetadata>& list) {
      workspaces_ = list;
      updateLabel();
      if (!menuOpen()) rebuildMenu();
    });
    filter_subscription_ = filter_->filter().listen([this](const WorkspaceFilter& selected) {
      selected_ = selected;
      updateLabel();
    });
  }
  updateLabel();
  rebuildMenu();
  show_all();
  set_no_show_all(true);
}

TrackerWorkspaceFilterMenu::~TrackerWorkspaceFilterMenu() {
  workspaces_subscription_ = {};
  filter_subscription_ = {};
}

void TrackerWorkspaceFilterMenu::updateLabel() {
  const std::string text = workspaceFilterMenuLabel(selected_, workspaces_);
  label_.set_text(text);
  if (auto object = get_accessible()) {
    object->set_name("Filter timeline workspace");
    object->set_description(text);
  }
}

void TrackerWorkspaceFilterMenu::rebuildMenu() {
  clearEntries();
  auto add = [this](Gtk::MenuItem* item, std::string value, WorkspaceFilter choice) {
    item->set_name(value);
    item->signal_activate().connect([this, choice = std::move(choice)] {
      if (filter_) filter_->selectFilter(choice);
    });
    appendEntry(item, std::move(value));
  };
  add(trackerMenuEntry("All tasks", nullptr, "view-list-symbolic"), "filter-all", AllFilter{});
  add(trackerMenuEntry("Private", nullptr, "changes-prevent-symbolic"), "filter-private", PrivateFilter{});
  for (const WorkspaceMetadata& workspace : workspaces_) {
    add(trackerMenuEntry(workspace.name(), Gtk::manage(new WorkspaceDot(workspace.id()))),
        "filter-workspace:" + workspace.id(), WorkspaceIdFilter{workspace.id()});
  }
  menu_.show_all();
}

}  // namespace qv
