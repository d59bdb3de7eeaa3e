#include "quillvane/screens/tracker/timeline/timeline_toolbar.h"

#include <algorithm>
#include <utility>

#include "base/async/detach.h"
#include "quillvane/utils/unhandled_error.h"
#include "quillvane/screens/tracker/timeline/timeline_period_text.h"
#include "quillvane/screens/tracker/workspace_dot.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv {

namespace {

constexpr int kActionSlot = 48;
// Below this width the row never shows every action inline.
constexpr int kFullLayoutMinimumWidth = 500;
constexpr int kNavigationButton = 28;

// The row's buttons are small: the theme's text-button padding would leave
// no room for the title at the widths the layout counts with.
void compactButton(Gtk::Widget& button) {
  static const auto* provider = [] {
    auto* css = new Glib::RefPtr<Gtk::CssProvider>(Gtk::CssProvider::create());
    (*css)->load_from_data("button { padding: 0 5px; min-height: 32px; border-radius: 16px; }");
    return css;
  }();
  button.get_style_context()->add_provider(*provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 10);
}

// The button owns its image: GTK keeps a bare pointer to it.
void setIconButton(Gtk::Button& button, const char* iconName, const std::string& name) {
  button.set_name(name);
  button.set_relief(Gtk::RELIEF_NONE);
  button.set_image_from_icon_name(iconName, Gtk::ICON_SIZE_BUTTON);
  button.set_always_show_image(true);
  compactButton(button);
}

void describe(Gtk::Widget& widget, const std::string& text) {
  widget.set_tooltip_text(text);
  if (auto object = widget.get_accessible()) object->set_name(text);
}

// Failures of these land in the controllers' own error state; anything
// else that escapes is a fault and reported as such.
Task<void> quietly(Task<bool> action, std::string what) {
  try {
    co_await std::move(action);
  } catch (...) {
    reportUnhandledError(what, std::current_exception());
  }
}

Task<void> quietly(Task<void> action, std::string what) {
  try {
    co_await std::move(action);
  } catch (...) {
    reportUnhandledError(what, std::current_exception());
  }
}

Task<bool> acceptSelected(std::shared_ptr<ProductionDayTimelineController> controller) {
  co_return co_await controller->acceptSelectedSuggestion();
}
Task<void> confirmAll(std::shared_ptr<ProductionDayTimelineController> controller) {
  co_await controller->confirmAllSuggested();
}
Task<void> undoLatest(std::shared_ptr<ProductionDayTimelineController> controller) {
  co_await controller->undoLatest();
}
Task<bool> previousPeriod(std::shared_ptr<TimelinePeriodController> period) { co_return co_await period->previous(); }
Task<bool> nextPeriod(std::shared_ptr<TimelinePeriodController> period) { co_return co_await period->next(); }
Task<bool> currentPeriod(std::shared_ptr<TimelinePeriodController> period) {
  co_return co_await period->currentPeriod();
}

bool suggestionSelected(const ProductionDayTimelineController* controller) {
  if (controller == nullptr) return false;
  const std::optional<ProductionTimelineSpan> selected = controller->singleSelected();
  return selected && selected->isSuggestion() && controller->selectedIds().size() == 1;
}

const char* statusIconName(ProductionTimelineStatusIcon icon) {
  switch (icon) {
    case ProductionTimelineStatusIcon::errorOutlined:
      return "dialog-error-symbolic";
    case ProductionTimelineStatusIcon::informationOutlined:
      return "dialog-information-symbolic";
    case ProductionTimelineStatusIcon::lockOutlined:
      return "changes-prevent-symbolic";
    case ProductionTimelineStatusIcon::warning:
      return "dialog-warning-symbolic";
  }
  return "dialog-information-symbolic";
}

}  // namespace

const char* nameOf(TimelineActionLayout layout) {
  switch (layout) {
    case TimelineActionLayout::full:
      return "full";
    case TimelineActionLayout::defaultActions:
      return "defaultActions";
    case TimelineActionLayout::minimal:
      return "minimal";
  }
  return "minimal";
}

TimelineActionLayout timelineActionLayoutFor(bool day, bool status, bool suggestionSelected, int periodWidth,
                                             int width) {
  const int actions = (status ? 1 : 0) + (suggestionSelected ? 1 : 0) + 3;
  if (day && width >= kFullLayoutMinimumWidth && periodWidth + actions * kActionSlot + kActionSlot + 4 <= width - 16) {
    return TimelineActionLayout::full;
  }
  if (day && width >= 388) return TimelineActionLayout::defaultActions;
  return TimelineActionLayout::minimal;
}

int timelinePeriodWidth(int titleTextWidth, bool followingCurrentPeriod) {
  return std::max(titleTextWidth + 16, 32) + kNavigationButton * (followingCurrentPeriod ? 2 : 3);
}

bool timelineActionBlocked(const ProductionDayTimelineController& controller) {
  return controller.mutating() || controller.presetChanging() || controller.inspectorConflict().has_value();
}

void createTimelineEntry(ProductionDayTimelineController* controller, ProductionTimelineEntryEditorController& editor,
                         Gtk::Widget& context) {
  if (controller == nullptr || controller->isDisposed() || controller->mutating() || controller->presetChanging()) {
    return;
  }
  const std::optional<ProductionTimelineSuggestedRange> range = controller->suggestedEntryRange();
  if (!range) {
    showAppSnackBar(context, SnackBarMessage{"No available time remains on this day.", AppSnackBarSeverity::info,
                                             std::chrono::seconds(4)});
    return;
  }
  editor.open(range->start, range->end);
}

// --- Period controls

TrackerTimelinePeriodControls::TrackerTimelinePeriodControls(std::shared_ptr<TimelinePeriodController> period,
                                                             bool compact, const Clock& clock)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0), period_(std::move(period)), title_(period_, compact, clock) {
  set_name("tracker-timeline-period-controls");
  setIconButton(previous_, "go-previous-symbolic", "tracker-timeline-previous-period");
  setIconButton(next_, "go-next-symbolic", "tracker-timeline-next-period");
  setIconButton(current_, "find-location-symbolic", "tracker-timeline-current-period");
  previous_.signal_clicked().connect([this] { detach(quietly(previousPeriod(period_), "The previous period")); });
  next_.signal_clicked().connect([this] { detach(quietly(nextPeriod(period_), "The next period")); });
  current_.signal_clicked().connect([this] { detach(quietly(currentPeriod(period_), "The current period")); });
  compactButton(title_.button());
  pack_start(previous_, false, false);
  pack_start(title_, false, true);
  pack_start(next_, false, false);
  pack_start(current_, false, false);
  show_all();
  current_.set_no_show_all(true);
  period_subscription_ = period_->addListener([this] { update(); });
  update();
}

TrackerTimelinePeriodControls::~TrackerTimelinePeriodControls() {
  *alive_ = false;
  period_subscription_ = {};
}

void TrackerTimelinePeriodControls::update() {
  if (period_->isDisposed()) return;
  const TimelinePeriodSelection& selection = period_->selection();
  describe(previous_, selection.previous().destinationLabel("Previous"));
  describe(next_, selection.next().destinationLabel("Next"));
  std::string now;
  switch (selection.resolution()) {
    case TimelineResolution::day:
      now = period_->containsToday() ? "Now" : "Today";
      break;
    case TimelineResolution::week:
      now = "This week";
      break;
    case TimelineResolution::month:
      now = "This month";
      break;
  }
  describe(current_, now);
  current_.set_visible(!period_->followingCurrentPeriod());
  // A focused button that turns insensitive drops the focus, and with it the
  // period keys: it comes back once the navigation is over.
  const bool idle = !period_->isNavigating();
  for (Gtk::Button* button : {&previous_, &next_, &current_}) {
    if (!idle && button->is_focus()) refocus_ = button;
    button->set_sensitive(idle);
  }
  if (idle && refocus_ != nullptr) {
    Gtk::Button* button = std::exchange(refocus_, nullptr);
    if (button->get_visible()) {
      button->grab_focus();
    } else {
      title_.button().grab_focus();
    }
  }
}

// --- Quick accept

TrackerQuickAcceptAction::TrackerQuickAcceptAction(std::shared_ptr<ProductionDayTimelineController> controller)
    : controller_(std::move(controller)) {
  set_name("tracker-timeline-quick-accept");
  set_relief(Gtk::RELIEF_NONE);
  compactButton(*this);
  set_size_request(kActionSlot, -1);
  check_.set_from_icon_name("object-select-symbolic", Gtk::ICON_SIZE_BUTTON);
  progress_.set_size_request(16, 16);
  face_.add(check_, "check");
  face_.add(progress_, "progress");
  add(face_);
  signal_clicked().connect([this] {
    if (!offered() || timelineActionBlocked(*controller_)) return;
    detach(quietly(acceptSelected(controller_), "Accepting the selected suggestion"));
  });
  show_all();
  set_no_show_all(true);
  subscription_ = controller_->addListener([this] { update(); });
  update();
}

TrackerQuickAcceptAction::~TrackerQuickAcceptAction() { subscription_ = {}; }

bool TrackerQuickAcceptAction::offered() const { return suggestionSelected(controller_.get()); }

void TrackerQuickAcceptAction::update() {
  if (controller_->isDisposed()) return;
  busy_ = controller_->mutating() || controller_->presetChanging();
  const bool blocked = busy_ || controller_->inspectorConflict().has_value();
  if (busy_) {
    set_tooltip_text("Accepting selected suggestion");
  } else if (controller_->inspectorConflict()) {
    set_tooltip_text("Accept unavailable until the timeline conflict is resolved");
  } else {
    set_tooltip_text("Accept selected suggestion");
  }
  if (auto object = get_accessible()) object->set_name("Accept selected suggestion");
  face_.set_visible_child(busy_ ? "progress" : "check");
  if (busy_) {
    progress_.start();
  } else {
    progress_.stop();
  }
  set_sensitive(!blocked);
}

// --- Confirm all

TrackerConfirmAllAction::TrackerConfirmAllAction(std::shared_ptr<ProductionDayTimelineController> controller)
    : controller_(std::move(controller)) {
  setIconButton(*this, "emblem-ok-symbolic", "tracker-timeline-confirm-all");
  set_size_request(kActionSlot, -1);
  signal_clicked().connect([this] {
    if (controller_->suggestedCount() == 0 || timelineActionBlocked(*controller_)) return;
    detach(quietly(confirmAll(controller_), "Confirming all suggested entries"));
  });
  show_all();
  set_no_show_all(true);
  subscription_ = controller_->addListener([this] { update(); });
  update();
}

TrackerConfirmAllAction::~TrackerConfirmAllAction() { subscription_ = {}; }

void TrackerConfirmAllAction::update() {
  if (controller_->isDisposed()) return;
  const std::size_t count = controller_->suggestedCount();
  describe(*this, count > 0 ? "Confirm all suggested (" + std::to_string(count) + ")"
                            : std::string("No suggested entries to confirm"));
  set_sensitive(count > 0 && !timelineActionBlocked(*controller_));
}

// --- Status

TrackerTimelineStatusIndicator::TrackerTimelineStatusIndicator(
    std::shared_ptr<ProductionDayTimelineController> controller)
    : controller_(std::move(controller)) {
  set_name("tracker-timeline-status");
  set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  set_size_request(kActionSlot, -1);
  button_.set_relief(Gtk::RELIEF_NONE);
  button_.set_always_show_image(true);
  compactButton(button_);
  button_.signal_clicked().connect([this] { controller_->clearMutationError(); });
  add(button_, "button");
  add(plain_, "icon");
  show_all();
  set_no_show_all(true);
  subscription_ = controller_->addListener([this] { update(); });
  update();
}

TrackerTimelineStatusIndicator::~TrackerTimelineStatusIndicator() { subscription_ = {}; }

void TrackerTimelineStatusIndicator::update() {
  if (controller_->isDisposed()) return;
  const std::optional<std::string>& message = controller_->statusMessage();
  if (!message) {
    icon_name_.clear();
    hide();
    return;
  }
  icon_name_ = statusIconName(controller_->statusIcon());
  set_tooltip_text(*message);
  if (controller_->mutationError()) {
    button_.set_image_from_icon_name(icon_name_, Gtk::ICON_SIZE_BUTTON);
    describe(button_, *message);
    set_visible_child("button");
  } else {
    plain_.set_from_icon_name(icon_name_, Gtk::ICON_SIZE_BUTTON);
    if (auto object = plain_.get_accessible()) {
      object->set_name(*message);
      object->set_role(Atk::ROLE_ICON);
    }
    set_visible_child("icon");
  }
  show();
}

// --- Overflow

TrackerTimelineOverflow::TrackerTimelineOverflow(std::shared_ptr<WorkspaceFilterBloc> filter,
                                                 std::shared_ptr<ProductionDayTimelineController> controller,
                                                 std::function<void()> createEntry)
    : filter_(std::move(filter)), controller_(std::move(controller)), create_entry_(std::move(createEntry)) {
  set_name("tracker-timeline-overflow");
  set_relief(Gtk::RELIEF_NONE);
  add(*Gtk::make_managed<Gtk::Image>("view-more-symbolic", Gtk::ICON_SIZE_BUTTON));
  compactButton(*this);
  describe(*this, "More timeline actions");
  set_size_request(kActionSlot, -1);
  menu_.set_name("tracker-timeline-overflow-menu");
  // Its right edge under the button's.
  menu_.set_halign(Gtk::ALIGN_END);
  if (filter_) {
    // A new workspace list reaches an open menu at its next opening.
    workspaces_subscription_ = filter_->availableWorkspaces().listen([this](const std::vector<WorkspaceMetadata>&) {
      if (!menuOpen()) rebuildMenu();
    });
  }
  rebuildMenu();
  show_all();
  set_no_show_all(true);
}

TrackerTimelineOverflow::~TrackerTimelineOverflow() {
  *alive_ = false;
  workspaces_subscription_ = {};
}

std::string TrackerTimelineOverflow::entryText(const std::string& value) {
  Gtk::MenuItem* item = entry(value);
  if (item == nullptr) return "";
  auto object = item->get_accessible();
  return object ? std::string(object->get_name()) : std::string();
}

void TrackerTimelineOverflow::rebuildMenu() {
  clearEntries();
  auto add = [this](Gtk::MenuItem* item, std::string value, bool enabled) {
    item->set_sensitive(enabled);
    if (!value.empty()) {
      item->signal_activate().connect([this, value, alive = alive_] {
        // After the menu has closed: an entry may change what the row shows.
        timelineLater(alive, [this, value] { choose(value); });
      });
    }
    appendEntry(item, std::move(value));
  };
  auto labelled = [](const std::string& text, Gtk::Widget* lead = nullptr, const char* iconName = nullptr) {
    return trackerMenuEntry(text, lead, iconName, 34);
  };
  auto divider = [&] { add(new Gtk::SeparatorMenuItem(), "", true); };

  const bool blocked = controller_ && timelineActionBlocked(*controller_);
  const bool offerAccept = shown_.acceptSelected && suggestionSelected(controller_.get());
  const bool anyAction = shown_.createEntry || shown_.confirmAll || offerAccept;
  if (shown_.filters) {
    add(labelled("All tasks", nullptr, "view-list-symbolic"), "filter-all", true);
    add(labelled("Private", nullptr, "changes-prevent-symbolic"), "filter-private", true);
    if (filter_) {
      for (const WorkspaceMetadata& workspace : filter_->availableWorkspacesValue()) {
        add(labelled(workspace.name(), Gtk::manage(new WorkspaceDot(workspace.id()))),
            "filter-workspace:" + workspace.id(), true);
      }
    }
    if (anyAction) divider();
  }
  if (shown_.createEntry) add(labelled("New entry", nullptr, "list-add-symbolic"), "create-entry", !blocked);
  if (shown_.confirmAll) {
    const bool some = controller_ && controller_->suggestedCount() > 0;
    add(labelled("Confirm all suggested", nullptr, "emblem-ok-symbolic"), "confirm-all", some && !blocked);
  }
  if (offerAccept) {
    add(labelled("Accept selected suggestion", nullptr, "object-select-symbolic"), "accept-selected", !blocked);
  }
  if (shown_.filters || anyAction) divider();
  const std::optional<std::string> undoLabel = controller_ ? controller_->latestUndoLabel() : std::nullopt;
  Gtk::MenuItem* undo = labelled(undoLabel ? "Undo: " + *undoLabel : std::string("Nothing to undo"), nullptr,
                                 "edit-undo-symbolic");
  undo->set_name("tracker-timeline-undo");
  add(undo, "undo", controller_ && controller_->canUndo());
  for (std::size_t i = 0; i < entries().size(); ++i) {
    const std::string& value = entryValues()[i];
    if (!value.empty() && value != "undo") entries()[i]->set_name(value);
  }
  menu_.set_size_request(240, -1);
  menu_.show_all();
}

void TrackerTimelineOverflow::choose(const std::string& value) {
  if (value == "create-entry") {
    if (create_entry_) create_entry_();
  } else if (value == "confirm-all") {
    if (controller_) detach(quietly(confirmAll(controller_), "Confirming all suggested entries"));
  } else if (value == "accept-selected") {
    if (controller_) detach(quietly(acceptSelected(controller_), "Accepting the selected suggestion"));
  } else if (value == "undo") {
    if (SnackBarHost* host = SnackBarHost::of(*this)) host->queue().hideCurrent();
    if (controller_) detach(quietly(undoLatest(controller_), "Undoing the latest timeline change"));
  } else if (value == "filter-all") {
    if (filter_) filter_->selectFilter(AllFilter{});
  } else if (value == "filter-private") {
    if (filter_) filter_->selectFilter(PrivateFilter{});
  } else if (value.starts_with("filter-workspace:")) {
    if (filter_) filter_->selectFilter(WorkspaceIdFilter{value.substr(17)});
  }
}

// --- The row

TrackerTimelineToolbar::TrackerTimelineToolbar(Inputs inputs)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0),
      inputs_(std::move(inputs)),
      period_controls_(inputs_.period, true, *inputs_.clock) {
  set_name("tracker-timeline-toolbar");
  period_controls_.set_halign(Gtk::ALIGN_START);
  pack_start(period_controls_, true, true);
  pack_start(actions_, false, false);
  if (inputs_.controller) {
    filter_menu_ = std::make_unique<TrackerWorkspaceFilterMenu>(inputs_.filter);
    compactButton(*filter_menu_);
    quick_accept_ = std::make_unique<TrackerQuickAcceptAction>(inputs_.controller);
    status_ = std::make_unique<TrackerTimelineStatusIndicator>(inputs_.controller);
    create_entry_ = std::make_unique<Gtk::Button>();
    setIconButton(*create_entry_, "list-add-symbolic", inputs_.createEntryKey);
    describe(*create_entry_, "New entry");
    create_entry_->set_size_request(kActionSlot, -1);
    create_entry_->show_all();
    create_entry_->set_no_show_all(true);
    create_entry_->signal_clicked().connect([this] {
      if (timelineActionBlocked(*inputs_.controller)) return;
      if (inputs_.createEntry) inputs_.createEntry();
    });
    confirm_all_ = std::make_unique<TrackerConfirmAllAction>(inputs_.controller);
    overflow_ = std::make_unique<TrackerTimelineOverflow>(inputs_.filter, inputs_.controller, inputs_.createEntry);
    for (Gtk::Widget* action : std::initializer_list<Gtk::Widget*>{filter_menu_.get(), quick_accept_.get(),
                                                                   status_.get(), create_entry_.get(),
                                                                   confirm_all_.get(), overflow_.get()}) {
      action->set_valign(Gtk::ALIGN_CENTER);
      actions_.pack_start(*action, false, false);
    }
    controller_subscription_ = inputs_.controller->addListener([this] { update(); });
  }
  show_all();
  period_subscription_ = inputs_.period->addListener([this] { update(); });
  update();
}

TrackerTimelineToolbar::~TrackerTimelineToolbar() {
  *alive_ = false;
  period_subscription_ = {};
  controller_subscription_ = {};
}

void TrackerTimelineToolbar::setCreateEntryForcedInline(bool forced) {
  if (forced == force_create_entry_) return;
  force_create_entry_ = forced;
  update();
}

int TrackerTimelineToolbar::periodWidth() {
  const std::string title = inputs_.period->selection().title(false);
  Glib::RefPtr<Pango::Layout> text = period_controls_.title().titleLabel().create_pango_layout(title);
  int width = 0;
  int height = 0;
  text->get_pixel_size(width, height);
  return timelinePeriodWidth(width, inputs_.period->followingCurrentPeriod());
}

std::vector<std::string> TrackerTimelineToolbar::inlineActions() const {
  std::vector<std::string> shown;
  for (Gtk::Widget* child : const_cast<Gtk::Box&>(actions_).get_children()) {
    if (child->get_visible()) shown.push_back(child->get_name());
  }
  return shown;
}

void TrackerTimelineToolbar::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  if (allocation.get_width() == width_) return;
  width_ = allocation.get_width();
  if (relayout_pending_) return;
  relayout_pending_ = true;
  // Not while GTK is allocating: showing and hiding children resizes the row.
  timelineLater(alive_, [this] {
    relayout_pending_ = false;
    update();
  });
}

void TrackerTimelineToolbar::update() {
  if (inputs_.period->isDisposed()) return;
  if (inputs_.controller && inputs_.controller->isDisposed()) return;
  apply(width_);
}

void TrackerTimelineToolbar::apply(int width) {
  const bool day = inputs_.period->selection().resolution() == TimelineResolution::day;
  ProductionDayTimelineController* controller = inputs_.controller.get();
  const bool status = controller != nullptr && controller->statusMessage().has_value();
  const bool selected = suggestionSelected(controller);
  // Measuring the title sets up its font: not worth it for a row too narrow
  // for the full layout, as it is before its first allocation.
  const int period = day && width >= kFullLayoutMinimumWidth ? periodWidth() : 0;
  layout_ = controller == nullptr ? TimelineActionLayout::minimal
                                  : timelineActionLayoutFor(day, status, selected, period, width);
  period_controls_.setCompact(layout_ != TimelineActionLayout::full);
  if (controller == nullptr) return;
  actions_.set_visible(day);
  if (!day) return;
  const bool minimal = layout_ == TimelineActionLayout::minimal;
  const bool full = layout_ == TimelineActionLayout::full;
  const bool defaults = layout_ == TimelineActionLayout::defaultActions;
  const bool createInline = force_create_entry_ || full || (defaults && !selected);
  const bool confirmInline = full || (defaults && !status);
  filter_menu_->set_visible(!minimal);
  quick_accept_->set_visible(!minimal && selected);
  // The status indicator shows itself while there is a message.
  create_entry_->set_visible(createInline);
  confirm_all_->set_visible(confirmInline);
  overflow_->show();
  TrackerTimelineOverflow::Shown shown;
  shown.filters = minimal;
  shown.createEntry = !createInline;
  shown.confirmAll = !confirmInline;
  shown.acceptSelected = minimal && selected;
  overflow_->setShown(shown);
  create_entry_->set_sensitive(!timelineActionBlocked(*controller));
}

}  // namespace qv
