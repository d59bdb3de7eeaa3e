// The timeline toolbar under Xvfb over the real day-timeline and period
// controllers, review service and stores: which actions stay inline at a
// given width and what the overflow menu then offers, the period controls
// of weeks and months, back to now, undo, "New entry" and the workspace
// filter menu.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillvane/screens/tracker/timeline/timeline_period_gui_test_support.h"
#include "quillvane/screens/tracker/timeline/timeline_toolbar.h"
#include "quillvane/services/autotracking/review/review_identity_test_support.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv::toolbar_test {
namespace {

using namespace std::chrono_literals;
using autotracking::review_test::dayAt;
using autotracking::review_test::piece;
using timeline_test::kToday;
using TimelineToolbarValues = std::vector<std::string>;

constexpr const char* kFilter = "tracker-timeline-workspace-filter";
constexpr const char* kQuickAccept = "tracker-timeline-quick-accept";
constexpr const char* kStatus = "tracker-timeline-status";
constexpr const char* kCreate = "tracker-timeline-create-entry";
constexpr const char* kConfirmAll = "tracker-timeline-confirm-all";
constexpr const char* kOverflow = "tracker-timeline-overflow";

class TrackerTimelineToolbar : public timeline_test::PeriodGuiWorld {
 protected:
  void SetUp() override {
    PeriodGuiWorld::SetUp();
    source_->drafts = {piece("draft-a", "s1", dayAt(9), dayAt(10), "ev-a", "Design review"),
                       piece("draft-b", "s2", dayAt(10, 30), dayAt(11), "ev-b", "Mail")};
    captureOn();
    filter_->setAvailableWorkspaces(
        {WorkspaceMetadata("w-alpha", "Alpha", "member", "active", DateTime::local(clock_.now()))});
    ASSERT_TRUE(runTask(controller_->load()));
  }
  void TearDown() override {
    window_.reset();
    host_.reset();
    toolbar_.reset();
    page_.reset();
    PeriodGuiWorld::TearDown();
  }

  // Running capture with nothing to report: no status message.
  void captureOn() {
    auto state = std::make_shared<autotracking::AutotrackingUiState>();
    state->lifecycle = autotracking::AutotrackingLifecycleState::running;
    state->explicitlyEnabled = true;
    state->permission = autotracking::AutotrackingPermissionState::granted;
    runtime_.setValue(std::shared_ptr<const autotracking::AutotrackingUiState>(state));
  }
  void captureOff() { runtime_.setValue(std::make_shared<const autotracking::AutotrackingUiState>()); }

  // The toolbar in a page with a snack-bar host, in a window `width` wide.
  void showToolbar(int width) {
    qv::TrackerTimelineToolbar::Inputs inputs;
    inputs.filter = filter_;
    inputs.controller = controller_;
    inputs.period = period_;
    inputs.clock = &clock_;
    inputs.createEntry = [this] { createTimelineEntry(controller_.get(), *editor_, *toolbar_); };
    toolbar_ = std::make_unique<qv::TrackerTimelineToolbar>(std::move(inputs));
    page_ = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    host_ = std::make_unique<SnackBarHost>();
    page_->pack_start(*toolbar_, false, false);
    page_->pack_end(*host_, false, false);
    host_->serve(*page_);
    show(*page_, width, 200);
    resize(width);
  }
  void resize(int width) {
    window_->resize(width, 200);
    ASSERT_TRUE(qv::testing::runUntil([&] { return toolbar_->get_allocated_width() == width; }))
        << "the toolbar is " << toolbar_->get_allocated_width() << " wide";
    settle();
  }

  TimelineToolbarValues overflowEntries() {
    toolbar_->overflow()->openMenu();
    settle();
    TimelineToolbarValues values = toolbar_->overflow()->entryValues();
    toolbar_->overflow()->closeMenu();
    settle();
    return values;
  }

  std::string suggestionAt(Instant start) {
    for (const ProductionTimelineSpan& span : controller_->spans()) {
      if (span.isSuggestion() && span.start == start) return span.id;
    }
    ADD_FAILURE() << "no suggestion there";
    return "";
  }
  void selectSuggestion() {
    controller_->selectSingle(suggestionAt(dayAt(9)));
    settle();
  }

  std::shared_ptr<ProductionTimelineEntryEditorController> editor_ =
      std::make_shared<ProductionTimelineEntryEditorController>();
  std::unique_ptr<Gtk::Box> page_;
  std::unique_ptr<SnackBarHost> host_;
  std::unique_ptr<qv::TrackerTimelineToolbar> toolbar_;
};

TEST(TrackerTimelineToolbarLayout, FollowsTheWidthThePeriodAndTheDaysState) {
  struct Case {
    bool day, status, selected;
    int period, width;
    TimelineActionLayout expected;
  };
  // Full needs P + (status + selected + 3) * 48 + 48 + 4 <= W - 16.
  const Case cases[] = {
      {true, false, false, 200, 460 + 8, TimelineActionLayout::defaultActions},  // fits, but under 500
      {true, false, false, 200, 500, TimelineActionLayout::full},
      {true, false, false, 300, 511, TimelineActionLayout::defaultActions},  // 300 + 196 > 495
      {true, false, false, 300, 512, TimelineActionLayout::full},
      {true, true, true, 300, 608, TimelineActionLayout::full},  // 300 + 292 <= 592
      {true, true, true, 300, 607, TimelineActionLayout::defaultActions},
      {true, true, false, 300, 559, TimelineActionLayout::defaultActions},  // a status counts one slot
      {true, true, false, 300, 560, TimelineActionLayout::full},
      {true, false, false, 100, 388, TimelineActionLayout::defaultActions},
      {true, false, false, 100, 387, TimelineActionLayout::minimal},
      {false, false, false, 100, 1200, TimelineActionLayout::minimal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timelineActionLayoutFor(c.day, c.status, c.selected, c.period, c.width), c.expected)
        << "period " << c.period << ", width " << c.width;
  }
  // The title's room is at least 32; two buttons while following today.
  EXPECT_EQ(timelinePeriodWidth(100, true), 172);
  EXPECT_EQ(timelinePeriodWidth(100, false), 200);
  EXPECT_EQ(timelinePeriodWidth(4, true), 88);
}

TEST_F(TrackerTimelineToolbar, At387TheOverflowHoldsTheFiltersNewEntryConfirmAllAndTheSelectedSuggestion) {
  showToolbar(387);
  EXPECT_EQ(toolbar_->layout(), TimelineActionLayout::minimal);
  EXPECT_EQ(toolbar_->inlineActions(), TimelineToolbarValues{kOverflow});
  EXPECT_EQ(overflowEntries(), (TimelineToolbarValues{"filter-all", "filter-private", "filter-workspace:w-alpha", "", "create-entry",
                                       "confirm-all", "", "undo"}));
  EXPECT_EQ(toolbar_->overflow()->entryText("filter-workspace:w-alpha"), "Alpha");

  selectSuggestion();
  EXPECT_EQ(toolbar_->inlineActions(), TimelineToolbarValues{kOverflow}) << "no quick accept in the minimal row";
  EXPECT_EQ(overflowEntries(), (TimelineToolbarValues{"filter-all", "filter-private", "filter-workspace:w-alpha", "", "create-entry",
                                       "confirm-all", "accept-selected", "", "undo"}));

  // A status message stays inline beside the overflow.
  captureOff();
  settle();
  EXPECT_EQ(toolbar_->inlineActions(), (TimelineToolbarValues{kStatus, kOverflow}));

  // Choosing a filter from the overflow selects it.
  toolbar_->overflow()->openMenu();
  settle();
  toolbar_->overflow()->entry("filter-workspace:w-alpha")->activate();
  settle();
  EXPECT_EQ(filter_->currentFilterValue(), WorkspaceFilter(WorkspaceIdFilter{"w-alpha"}));
}

TEST_F(TrackerTimelineToolbar, At388TheDefaultActionsAreInlineAndASelectedSuggestionTradesNewEntryForQuickAccept) {
  showToolbar(388);
  EXPECT_EQ(toolbar_->layout(), TimelineActionLayout::defaultActions);
  EXPECT_EQ(toolbar_->inlineActions(), (TimelineToolbarValues{kFilter, kCreate, kConfirmAll, kOverflow}));
  EXPECT_EQ(overflowEntries(), TimelineToolbarValues{"undo"});

  selectSuggestion();
  EXPECT_EQ(toolbar_->inlineActions(), (TimelineToolbarValues{kFilter, kQuickAccept, kConfirmAll, kOverflow}));
  EXPECT_EQ(overflowEntries(), (TimelineToolbarValues{"create-entry", "", "undo"}));
  Gtk::Button& accept = *toolbar_->quickAccept();
  EXPECT_EQ(accept.get_tooltip_text(), "Accept selected suggestion");
  EXPECT_EQ(accessibleName(accept), "Accept selected suggestion");
  EXPECT_TRUE(accept.get_sensitive());

  // The walkthrough keeps "New entry" inline.
  toolbar_->setCreateEntryForcedInline(true);
  settle();
  EXPECT_EQ(toolbar_->inlineActions(), (TimelineToolbarValues{kFilter, kQuickAccept, kCreate, kConfirmAll, kOverflow}));
  EXPECT_EQ(overflowEntries(), TimelineToolbarValues{"undo"});
  toolbar_->setCreateEntryForcedInline(false);

  // With a status message confirm-all moves to the overflow.
  controller_->clearSelection();
  captureOff();
  settle();
  EXPECT_EQ(toolbar_->inlineActions(), (TimelineToolbarValues{kFilter, kStatus, kCreate, kOverflow}));
  EXPECT_EQ(overflowEntries(), (TimelineToolbarValues{"confirm-all", "", "undo"}));
  TrackerTimelineStatusIndicator& status = *toolbar_->statusIndicator();
  EXPECT_FALSE(status.clearable());
  EXPECT_EQ(status.get_tooltip_text(), "Automated capture is off. Existing Epochs remain available.");
  EXPECT_EQ(accessibleName(status.plainIcon()), "Automated capture is off. Existing Epochs remain available.");
  EXPECT_EQ(status.iconName(), "dialog-information-symbolic");

  // Wide enough, everything is inline and the title is no longer compact.
  resize(900);
  EXPECT_EQ(toolbar_->layout(), TimelineActionLayout::full);
  EXPECT_EQ(toolbar_->inlineActions(), (TimelineToolbarValues{kFilter, kStatus, kCreate, kConfirmAll, kOverflow}));
  EXPECT_EQ(toolbar_->periodControls().title().titleLabel().get_text(), "Day \u00B7 Tue, Mar 10");
}

TEST_F(TrackerTimelineToolbar, WeeksAndMonthsShowOnlyThePeriodControls) {
  showToolbar(900);
  ASSERT_TRUE(navigate(week(kToday)));
  EXPECT_FALSE(toolbar_->filterMenu()->is_visible());
  EXPECT_FALSE(toolbar_->overflow()->is_visible());
  EXPECT_FALSE(toolbar_->createEntryButton()->is_visible());
  EXPECT_TRUE(toolbar_->periodControls().is_visible());
  EXPECT_EQ(toolbar_->layout(), TimelineActionLayout::minimal);
  EXPECT_EQ(toolbar_->periodControls().previousButton().get_tooltip_text(), "Previous Week, Mar 1\u20137, 2026");
  ASSERT_TRUE(navigate(month(kToday)));
  EXPECT_FALSE(toolbar_->overflow()->is_visible());
  EXPECT_EQ(toolbar_->periodControls().nextButton().get_tooltip_text(), "Next Month, April 2026");
  ASSERT_TRUE(navigate(day(kToday)));
  EXPECT_TRUE(toolbar_->overflow()->is_visible());
}

TEST_F(TrackerTimelineToolbar, FollowingTodayHidesBackToNowAndCountsTwoButtons) {
  showToolbar(900);
  TrackerTimelinePeriodControls& controls = toolbar_->periodControls();
  ASSERT_TRUE(period_->followingCurrentPeriod());
  EXPECT_FALSE(controls.currentButton().is_visible());
  const int following = toolbar_->periodWidth();

  click(controls.previousButton());
  ASSERT_TRUE(qv::testing::runUntil([&] { return period_->selection() == day({2026, 3, 9}) && !period_->isNavigating(); }));
  settle();
  EXPECT_FALSE(period_->followingCurrentPeriod());
  ASSERT_TRUE(controls.currentButton().is_visible());
  EXPECT_EQ(controls.currentButton().get_tooltip_text(), "Today");
  EXPECT_EQ(controls.nextButton().get_tooltip_text(), "Next Day, Tue, Mar 10");
  // The titles of Monday and Tuesday are alike in width; the third button counts.
  EXPECT_NEAR(toolbar_->periodWidth() - following, 28, 6);

  ASSERT_TRUE(navigate(week({2026, 2, 1})));
  EXPECT_EQ(controls.currentButton().get_tooltip_text(), "This week");
  click(controls.currentButton());
  ASSERT_TRUE(qv::testing::runUntil([&] { return period_->followingCurrentPeriod() && !period_->isNavigating(); }));
  settle();
  EXPECT_TRUE(period_->selection().contains(kToday));
  EXPECT_FALSE(controls.currentButton().is_visible());
}

TEST_F(TrackerTimelineToolbar, NothingToUndoIsDisabledAndTheLatestChangeIsOffered) {
  showToolbar(388);
  overflowEntries();
  Gtk::MenuItem* undo = toolbar_->overflow()->entry("undo");
  ASSERT_NE(undo, nullptr);
  EXPECT_EQ(undo->get_name(), "tracker-timeline-undo");
  EXPECT_EQ(toolbar_->overflow()->entryText("undo"), "Nothing to undo");
  EXPECT_FALSE(undo->get_sensitive());

  const std::string id = suggestionAt(dayAt(9));
  ASSERT_TRUE(runTask(controller_->dismiss(id)).has_value());
  settle();
  overflowEntries();
  EXPECT_EQ(toolbar_->overflow()->entryText("undo"), "Undo: Dismiss suggestion");
  EXPECT_TRUE(toolbar_->overflow()->entry("undo")->get_sensitive());

  // Undo also takes down the snack bar that shows.
  host_->queue().show(SnackBarMessage{"Suggestion dismissed"});
  toolbar_->overflow()->choose("undo");
  ASSERT_TRUE(qv::testing::runUntil([&] { return !controller_->mutating() && !controller_->canUndo(); }));
  settle();
  EXPECT_FALSE(host_->queue().current().has_value());
  bool back = false;
  for (const ProductionTimelineSpan& span : controller_->spans()) back = back || span.start == dayAt(9);
  EXPECT_TRUE(back) << "the dismissed suggestion is back";
}

TEST_F(TrackerTimelineToolbar, NewEntryOpensTheEditorOnFreeTimeOrSaysTheDayIsFull) {
  showToolbar(388);
  click(*toolbar_->createEntryButton());
  ASSERT_TRUE(editor_->request().has_value());
  EXPECT_EQ(editor_->request()->start, dayAt(8));
  EXPECT_EQ(editor_->request()->end, dayAt(8, 30));

  // A day filled from midnight to midnight.
  source_->drafts.clear();
  add(test::correctionEpoch("e-all-day", dayAt(0), dayAt(0) + 24h, "Client@Workshop"));
  ASSERT_TRUE(runTask(controller_->load()));
  settle();
  const std::int64_t opened = editor_->lastRequestId();
  click(*toolbar_->createEntryButton());
  ASSERT_TRUE(host_->queue().current().has_value());
  EXPECT_EQ(host_->queue().current()->message, "No available time remains on this day.");
  EXPECT_EQ(host_->messageLabel().get_text(), "No available time remains on this day.");
  EXPECT_EQ(editor_->lastRequestId(), opened) << "no editor opened";
}

TEST_F(TrackerTimelineToolbar, ConfirmAllCountsTheSuggestionsAndQuickAcceptAcceptsTheSelectedOne) {
  showToolbar(388);
  TrackerConfirmAllAction& confirm = *toolbar_->confirmAll();
  EXPECT_EQ(confirm.get_tooltip_text(), "Confirm all suggested (2)");
  EXPECT_TRUE(confirm.get_sensitive());

  selectSuggestion();
  click(*toolbar_->quickAccept());
  ASSERT_TRUE(qv::testing::runUntil([&] { return !controller_->mutating() && controller_->suggestedCount() == 1; }));
  settle();
  EXPECT_EQ(confirm.get_tooltip_text(), "Confirm all suggested (1)");

  click(confirm);
  ASSERT_TRUE(qv::testing::runUntil([&] { return !controller_->mutating() && controller_->suggestedCount() == 0; }));
  settle();
  EXPECT_EQ(confirm.get_tooltip_text(), "No suggested entries to confirm");
  EXPECT_FALSE(confirm.get_sensitive());
  EXPECT_EQ(liveEpochs(), 2);
}

TEST_F(TrackerTimelineToolbar, TheFilterMenuNamesTheSelectedFilterAndSelectsAnother) {
  const std::vector<WorkspaceMetadata> alpha{
      WorkspaceMetadata("w-alpha", "Alpha", "member", "active", DateTime::local(clock_.now()))};
  struct Case {
    WorkspaceFilter filter;
    std::vector<WorkspaceMetadata> workspaces;
    std::string label;
  };
  const Case cases[] = {{AllFilter{}, alpha, "All"},
                        {PrivateFilter{}, alpha, "Private"},
                        {WorkspaceIdFilter{"w-alpha"}, alpha, "Alpha"},
                        {WorkspaceIdFilter{"w-gone"}, alpha, "Workspace"},
                        {WorkspaceIdFilter{"w-alpha"}, {}, "Workspace"}};
  for (const Case& c : cases) EXPECT_EQ(workspaceFilterMenuLabel(c.filter, c.workspaces), c.label) << c.label;

  showToolbar(388);
  TrackerWorkspaceFilterMenu& menu = *toolbar_->filterMenu();
  EXPECT_EQ(menu.label().get_text(), "All");
  EXPECT_EQ(menu.get_tooltip_text(), "Filter timeline workspace");
  click(menu);
  ASSERT_TRUE(menu.menuOpen());
  EXPECT_EQ(menu.entryValues(), (TimelineToolbarValues{"filter-all", "filter-private", "filter-workspace:w-alpha"}));
  menu.entry("filter-private")->activate();
  settle();
  EXPECT_EQ(filter_->currentFilterValue(), WorkspaceFilter(PrivateFilter{}));
  EXPECT_EQ(menu.label().get_text(), "Private");

  // Without workspaces the menu still offers all tasks and private ones.
  filter_->setAvailableWorkspaces({});
  filter_->selectFilter(WorkspaceIdFilter{"w-alpha"});
  settle();
  EXPECT_EQ(menu.label().get_text(), "Workspace");
  menu.openMenu();
  settle();
  EXPECT_EQ(menu.entryValues(), (TimelineToolbarValues{"filter-all", "filter-private"}));
  menu.closeMenu();
}

TEST_F(TrackerTimelineToolbar, AFailedChangeShowsInTheStatusUntilItsIconIsClicked) {
  showToolbar(388);
  TrackerTimelineStatusIndicator& status = *toolbar_->statusIndicator();
  EXPECT_FALSE(status.shown()) << "running capture, nothing to report";
  EXPECT_FALSE(runTask(controller_->dismiss("no-such-suggestion")).has_value());
  settle();
  ASSERT_TRUE(controller_->mutationError().has_value());
  const std::string failure = *controller_->mutationError();
  ASSERT_TRUE(status.shown());
  EXPECT_TRUE(status.clearable());
  EXPECT_EQ(status.iconName(), "dialog-error-symbolic");
  EXPECT_EQ(status.get_tooltip_text(), failure);
  EXPECT_EQ(accessibleName(status.clearButton()), failure);
  EXPECT_EQ(toolbar_->inlineActions(), (TimelineToolbarValues{kFilter, kStatus, kCreate, kOverflow}));

  click(status.clearButton());
  EXPECT_FALSE(controller_->mutationError().has_value());
  EXPECT_FALSE(status.shown());
  EXPECT_EQ(toolbar_->inlineActions(), (TimelineToolbarValues{kFilter, kCreate, kConfirmAll, kOverflow}));
}

}  // namespace
}  // namespace qv::toolbar_test
