#include "quillvane/screens/tracker/tracker_workspace_filter_menu.h"

#include <utility>

#include "quillvane/screens/tracker/workspace_dot.h"

namespace qv {

namespace {

Gtk::MenuItem* menuItem(const std::string& iconName, Gtk::Widget* lead, const std::string& text) {
  auto* item = new Gtk::MenuItem();
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  if (lead != nullptr) {
    row->pack_start(*lead, false, false);
  } else {
    auto* icon = Gtk::manage(new Gtk::Image());
    icon->set_from_icon_name(iconName, Gtk::ICON_SIZE_MENU);
    row->pack_start(*icon, false, false);
  }
  auto* label = Gtk::manage(new Gtk::Label(text));
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  label->set_xalign(0);
  row->pack_start(*label, true, true);
  item->add(*row);
  if (auto object = item->get_accessible()) object->set_name(text);
  return item;
}

}  // namespace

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
  set_popup(menu_);
  signal_toggled().connect(
      [this] {
        if (get_active()) rebuildMenu();
      },
      false);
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
  unset_popup();
}

Gtk::MenuItem* TrackerWorkspaceFilterMenu::entry(const std::string& value) {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if (values_[i] == value) return items_[i].get();
  }
  return nullptr;
}

void TrackerWorkspaceFilterMenu::updateLabel() {
  const std::string text = workspaceFilterMenuLabel(selected_, workspaces_);
  label_.set_text(text);
  if (auto object = get_accessible()) {
    object->set_name("Filter timeline workspace");
    object->set_description(text);
  }
}

void TrackerWorkspaceFilterMenu::openMenu() {
  // A menu taken down without its deactivation leaves the button pressed.
  if (get_active()) set_active(false);
  set_active(true);
}

void TrackerWorkspaceFilterMenu::closeMenu() { set_active(false); }

void TrackerWorkspaceFilterMenu::rebuildMenu() {
  for (auto& item : items_) menu_.remove(*item);
  items_.clear();
  values_.clear();
  auto add = [this](Gtk::MenuItem* item, std::string value, WorkspaceFilter choice) {
    item->set_name(value);
    item->signal_activate().connect([this, choice = std::move(choice)] {
      if (filter_) filter_->selectFilter(choice);
    });
    menu_.append(*item);
    items_.emplace_back(item);
    values_.push_back(std::move(value));
  };
  add(menuItem("view-list-symbolic", nullptr, "All tasks"), "filter-all", AllFilter{});
  add(menuItem("changes-prevent-symbolic", nullptr, "Private"), "filter-private", PrivateFilter{});
  for (const WorkspaceMetadata& workspace : workspaces_) {
    add(menuItem("", Gtk::manage(new WorkspaceDot(workspace.id())), workspace.name()),
        "filter-workspace:" + workspace.id(), WorkspaceIdFilter{workspace.id()});
  }
  menu_.show_all();
}

}  // namespace qv
