// The tracker page under Xvfb over a real entry database file, a real Epoch
// store and a real autotracking coordinator: the views, the manual timer,
// the app bar, the Epoch list and its window, the workspace chips and the
// settings sheet.
#include "quillvane/screens/tracker/tracker_page.h"

#include <gtest/gtest.h>

#include <chrono>

#include "quillvane/screens/tracker/testing/tracker_world.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv {
namespace {

using autotracking::TrackingView;
using namespace std::chrono_literals;

class TrackerPageTest : public test::TrackerWorld {
 protected:
  // The shown snack bar's text, once one shows.
  std::string snackBarText() {
    SnackBarHost& host = page_->scaffold().snackBarHost();
    waitFor([&] { return !host.messageLabel().get_text().empty(); });
    return host.messageLabel().get_text();
  }

  std::vector<EpochListEntry*> shownEntries() {
    std::vector<EpochListEntry*> entries;
    for (const auto& day : page_->epochList().days()) {
      for (const auto& entry : day->entries()) entries.push_back(entry.get());
    }
    return entries;
  }

  std::size_t shownCount() { return shownEntries().size(); }

  // The second click of a double click as the display delivers it: a press,
  // the double press, the release.
  static void secondClickOf(Gtk::Widget& widget) {
    testing::sendPointer(widget, GDK_BUTTON_PRESS, 5, 5);
    testing::sendPointer(widget, GDK_2BUTTON_PRESS, 5, 5);
    testing::sendPointer(widget, GDK_BUTTON_RELEASE, 5, 5);
  }
  static void click(Gtk::Widget& widget) {
    testing::sendPointer(widget, GDK_BUTTON_PRESS, 5, 5);
    testing::sendPointer(widget, GDK_BUTTON_RELEASE, 5, 5);
  }

  EpochListEntry* shownRunning() {
    for (EpochListEntry* entry : shownEntries()) {
      if (!entry->epoch().end) return entry;
    }
    return nullptr;
  }
};

TEST_F(TrackerPageTest, APageWithoutATimelineOpensOnItsUnavailableNoticeWithThePlainSettingsButton) {
  TrackerPage& page = openPage();
  EXPECT_FALSE(page.showsListView());
  EXPECT_FALSE(page.timelineAvailable());
  EXPECT_FALSE(page.calendarTimerRunning()) << "no calendar check without a timeline";
  EXPECT_TRUE(page.timelineUnavailableNotice().is_visible());
  EXPECT_EQ(page.timelineUnavailableNotice().get_text(),
            "The Timeline is unavailable. Use the adjacent Settings action to review status and recovery options.");
  EXPECT_EQ(page.settingsButton().get_name(), "list-view-settings");
  EXPECT_EQ(page.settingsButton().get_tooltip_text(), "Settings");
}

// The status line tops the body in both views: above the timeline's notice
// and above the list's title input, and it follows the capture switch.
TEST_F(TrackerPageTest, TheCaptureStatusLeadsTheBodyInBothViewsAndFollowsTheSwitch) {
  TrackerPage& page = openPage();
  LiveCaptureStatus& status = page.liveCaptureStatus();
  auto topIn = [&](Gtk::Widget& widget) {
    int x = 0;
    int y = 0;
    widget.translate_coordinates(page, 0, 0, x, y);
    return y;
  };
  EXPECT_EQ(status.label().get_text(), "Automatic tracking off");
  EXPECT_TRUE(status.is_visible());
  EXPECT_LT(topIn(status) + status.get_allocated_height(), topIn(page.timelineUnavailableNotice()));

  page.openSettingsMenu();
  ASSERT_NE(page.settingsSheet(), nullptr);
  page.settingsSheet()->captureSwitch().set_active(true);
  ASSERT_TRUE(waitFor([&] { return !page.trackingChangeInFlight() && coordinator_->state().value()->explicitlyEnabled; }));
  // This test's session has no capture host: capture on needs attention.
  EXPECT_TRUE(waitFor([&] { return status.label().get_text() == "Tracking needs attention"; }))
      << status.label().get_text();
  EXPECT_FALSE(status.ticking());

  chooseListView();
  ASSERT_TRUE(waitFor([&] { return page.showsListView(); }));
  testing::waitForFrames(page, 2);
  EXPECT_EQ(status.label().get_text(), "Tracking needs attention");
  EXPECT_TRUE(status.get_mapped());
  EXPECT_LE(topIn(status) + status.get_allocated_height(), topIn(page.titleInput()));
}

TEST_F(TrackerPageTest, ChoosingListInTheSheetClosesItSwitchesTheViewAndIsKeptForTheProfile) {
  TrackerPage& page = openPage();
  page.openSettingsMenu();
  ASSERT_NE(page.settingsSheet(), nullptr);
  EXPECT_EQ(page.settingsSheet()->viewLabel().get_text(), "View: Timeline");
  EXPECT_EQ(page.settingsSheet()->captureSubtitleLabel().get_text(), "Off for this profile");
  page.openSettingsMenu();
  EXPECT_TRUE(page.settingsMenuOpen()) << "a second open does nothing";

  page.settingsSheet()->viewItem(TrackingView::list).activate();
  EXPECT_FALSE(page.settingsMenuOpen());
  ASSERT_TRUE(waitFor([&] { return page.showsListView(); }));
  ASSERT_TRUE(waitFor([&] { return !page.trackingChangeInFlight(); }));

  closePage();
  makeCoordinator();
  TrackerPage& reopened = openPage();
  EXPECT_TRUE(reopened.showsListView()) << "the choice survives a new coordinator over the same preferences";
}

// The list view is built when it first shows: what ran while the timeline
// showed is there at once, and the walkthrough's title key finds the input.
TEST_F(TrackerPageTest, AListFirstShownAfterTheTimelineShowsTheEntryStartedMeanwhile) {
  TrackerPage& page = openPage();
  ASSERT_FALSE(page.showsListView());
  page.submitTask("Write report");
  ASSERT_TRUE(waitFor([&] { return page.appBar().shownEpoch().has_value(); }));

  chooseListView();
  ASSERT_TRUE(waitFor([&] { return page.showsListView(); }));
  EXPECT_EQ(page.highlightKeys().find(TrackerPage::kTitleInputKey)->currentWidget(), &page.titleInput());
  EXPECT_EQ(page.titleInput().entry().get_text(), "Write report");
  ASSERT_TRUE(waitFor([&] { return page.buttonBar().toggleButton().get_label() == "Stop tracking"; }));
  ASSERT_TRUE(waitFor([&] { return shownRunning() != nullptr; }));
  EXPECT_EQ(shownRunning()->epoch().title, "Write report");
  testing::waitForFrames(page, 2);
  EXPECT_TRUE(page.titleInput().get_mapped());
  EXPECT_TRUE(page.epochList().get_mapped());
}

TEST_F(TrackerPageTest, StartTrimsTheTitleShowsItInTheAppBarAndATileAndStopEndsIt) {
  chooseListView();
  TrackerPage& page = openPage();
  ASSERT_TRUE(waitFor([&] { return page.epochList().emptyLabel().is_visible(); }));
  EXPECT_EQ(page.epochList().emptyLabel().get_text(), "No entries exist!");
  EXPECT_FALSE(page.epochList().progress().property_active()) << "a hidden spinner keeps the frame clock running";
  EXPECT_EQ(page.buttonBar().toggleButton().get_label(), "Start tracking");

  page.titleController().setText("  Write report  ");
  page.buttonBar().toggleButton().clicked();
  ASSERT_TRUE(waitFor([&] { return page.appBar().shownEpoch().has_value(); }));
  EXPECT_EQ(page.appBar().titleLabel().get_text(), "Write report");
  EXPECT_EQ(page.appBar().elapsedLabel().get_text(), "0s");
  EXPECT_FALSE(page.appBar().addressLabel().is_visible());
  EXPECT_EQ(page.titleController().text(), "Write report") << "the input mirrors the running Epoch";
  ASSERT_TRUE(waitFor([&] { return page.buttonBar().toggleButton().get_label() == "Stop tracking"; }));
  ASSERT_TRUE(waitFor([&] { return shownCount() == 1; }));
  EXPECT_EQ(shownEntries()[0]->timeLabel().get_text(), "15:00 - currently tracking");
  EXPECT_EQ(shownEntries()[0]->actionButton().get_label(), "Stop");

  clock_.advance(5s);
  page.appBar().tick();
  EXPECT_EQ(page.appBar().elapsedLabel().get_text(), "5s");

  clock_.advance(85s);
  page.buttonBar().toggleButton().clicked();
  ASSERT_TRUE(waitFor([&] { return !page.appBar().shownEpoch().has_value(); }));
  EXPECT_TRUE(page.appBar().addressLabel().is_visible());
  EXPECT_FALSE(page.appBar().ticking()) << "stopped: the bar holds no timer";
  ASSERT_TRUE(waitFor([&] { return page.buttonBar().toggleButton().get_label() == "Start tracking"; }));
  EXPECT_EQ(page.titleController().text(), "");
  ASSERT_TRUE(waitFor([&] { return shownCount() == 1 && shownEntries()[0]->actionButton().get_label() == "Start"; }));
  EXPECT_EQ(shownEntries()[0]->durationLabel().get_text(), "2m") << "90 s rounds up to two minutes";
  EXPECT_EQ(page.epochList().days()[0]->countLabel().get_text(), "1 entry");
}

TEST_F(TrackerPageTest, EnterKeepsTheTitleAsTypedAndAStartInTheSameSecondIsRefusedWithAMessage) {
  chooseListView();
  TrackerPage& page = openPage();
  page.submitTask("  spaced  ");
  ASSERT_TRUE(waitFor([&] { return page.appBar().shownEpoch().has_value(); }));
  EXPECT_EQ(page.appBar().shownEpoch()->title, "  spaced  ");

  page.submitTask("again");
  EXPECT_EQ(snackBarText(), "Could not start tracking. Try again.");
  EXPECT_TRUE(sink_->contains("[TRACKER] Starting tracking failed: The new entry must start after the running entry"));
  EXPECT_EQ(page.appBar().shownEpoch()->title, "  spaced  ");
  EXPECT_TRUE(waitFor([&] { return shownCount() == 1; }));
  testing::pumpEvents();
  EXPECT_EQ(shownCount(), 1u);
}

TEST_F(TrackerPageTest, AStoppedEntryUnderAMinuteWithoutANoteDisappears) {
  chooseListView();
  TrackerPage& page = openPage();
  page.submitTask("short");
  ASSERT_TRUE(waitFor([&] { return shownCount() == 1; }));
  clock_.advance(30s);
  page.appBar().stopButton().clicked();
  ASSERT_TRUE(waitFor([&] { return page.epochList().emptyLabel().is_visible(); }));
  EXPECT_FALSE(page.appBar().shownEpoch().has_value());
}

TEST_F(TrackerPageTest, DayCardsRunNewestFirstWithOnlyTheNewestOpenAndAnOpenedDayStaysOpen) {
  const Instant today = test::localInstant(2025, 12, 14, 9, 0);
  add(ended(today, 30min, "Today early"));
  add(ended(today + 2h, 30min, "Today late"));
  add(ended(today - 24h, 1h, "Yesterday"));
  add(ended(today - 48h, 1h, "Two days ago"));
  chooseListView();
  TrackerPage& page = openPage();
  ASSERT_TRUE(waitFor([&] { return page.epochList().days().size() == 3; }));
  const auto& days = page.epochList().days();
  EXPECT_EQ(days[0]->dayLabel().get_text(), "Today");
  EXPECT_EQ(days[1]->dayLabel().get_text(), "Yesterday");
  EXPECT_EQ(days[0]->countLabel().get_text(), "2 entries");
  EXPECT_EQ(days[1]->countLabel().get_text(), "1 entry");
  EXPECT_EQ(days[0]->totalLabel().get_text(), "1h 0m");
  EXPECT_EQ(days[0]->entries()[0]->titleLabel().get_text(), "Today early") << "earliest first inside a day";
  EXPECT_TRUE(days[0]->expanded());
  EXPECT_FALSE(days[1]->expanded());
  EXPECT_FALSE(days[2]->expanded());

  days[2]->setExpanded(true);
  page.submitTask("New work");
  ASSERT_TRUE(waitFor([&] { return shownCount() == 5; }));
  const auto& after = page.epochList().days();
  EXPECT_TRUE(after[0]->expanded());
  EXPECT_FALSE(after[1]->expanded());
  EXPECT_TRUE(after[2]->expanded()) << "the choice outlives the new Epoch";
}

TEST_F(TrackerPageTest, TappingAnEntryOpensTheTaskEditorWithThatEpochAndAddEarlierOpensAnUndefinedOne) {
  add(ended(test::localInstant(2025, 12, 14, 9, 0), 1h, "Review"));
  chooseListView();
  TrackerPage& page = openPage();
  ASSERT_TRUE(waitFor([&] { return shownCount() == 1; }));
  EpochListEntry& entry = *shownEntries()[0];
  testing::sendPointer(entry, GDK_BUTTON_RELEASE, 20, 10);
  EXPECT_TRUE(navigator_.pushed.empty()) << "a release without a press on the tile opens nothing";
  testing::sendPointer(entry, GDK_BUTTON_PRESS, 20, 10);
  testing::sendPointer(entry, GDK_BUTTON_RELEASE, 20, 10);
  ASSERT_EQ(navigator_.pushed, std::vector<std::string>{"/taskEditor"});
  EXPECT_EQ(std::any_cast<EpochEntity>(navigator_.lastArguments()).title, "Review");

  page.buttonBar().addEarlierButton().clicked();
  ASSERT_EQ(navigator_.pushed.size(), 2u);
  const auto earlier = std::any_cast<EpochEntity>(navigator_.lastArguments());
  EXPECT_EQ(earlier.title, "Undefined");
  EXPECT_FALSE(earlier.id.has_value());
  EXPECT_EQ(earlier.start, clock_.now());
  EXPECT_EQ(earlier.visibility, "private");
}

TEST_F(TrackerPageTest, RestartingAnEntryStartsACopyAndTheListStopButtonStopsIt) {
  add(ended(test::localInstant(2025, 12, 14, 9, 0), 1h, "Review"));
  chooseListView();
  TrackerPage& page = openPage();
  ASSERT_TRUE(waitFor([&] { return shownCount() == 1; }));
  shownEntries()[0]->actionButton().clicked();
  ASSERT_TRUE(waitFor([&] { return shownCount() == 2; }));
  EXPECT_EQ(page.appBar().shownEpoch()->title, "Review");
  clock_.advance(2min);
  EpochListEntry* running = nullptr;
  for (EpochListEntry* entry : shownEntries()) {
    if (!entry->epoch().end) running = entry;
  }
  ASSERT_NE(running, nullptr);
  running->actionButton().clicked();
  ASSERT_TRUE(waitFor([&] { return !page.appBar().shownEpoch().has_value(); }));
}

// The first click's start has landed when the second one comes: the toggle
// reads "Stop tracking" and the list was rebuilt under the pointer.
TEST_F(TrackerPageTest, ADoubleClickOnStartOrOnATileStartsOneEntryAndKeepsIt) {
  add(ended(test::localInstant(2025, 12, 14, 9, 0), 1h, "Review"));
  chooseListView();
  TrackerPage& page = openPage();
  ASSERT_TRUE(waitFor([&] { return shownCount() == 1; }));
  page.titleController().setText("Write report");
  Gtk::Button& toggle = page.buttonBar().toggleButton();
  click(toggle);
  ASSERT_TRUE(waitFor([&] { return toggle.get_label() == "Stop tracking" && !page.buttonBar().toggleInFlight(); }));
  clock_.advance(5s);
  secondClickOf(toggle);
  testing::pumpEvents();
  ASSERT_NE(shownRunning(), nullptr) << "the second click stopped the entry";
  EXPECT_EQ(shownRunning()->epoch().title, "Write report");
  EXPECT_EQ(toggle.get_label(), "Stop tracking");
  EXPECT_EQ(shownCount(), 2u);

  // The tile's Start: the second click lands on the new running tile's Stop
  // and on the old tile.
  click(toggle);
  ASSERT_TRUE(waitFor([&] { return shownRunning() == nullptr && !page.buttonBar().toggleInFlight(); }));
  ASSERT_TRUE(waitFor([&] { return shownCount() == 1; })) << "the 5-second entry is dropped on stop";
  clock_.advance(5s);
  click(shownEntries()[0]->actionButton());
  ASSERT_TRUE(waitFor([&] { return shownRunning() != nullptr; }));
  clock_.advance(5s);
  secondClickOf(shownRunning()->actionButton());
  for (EpochListEntry* entry : shownEntries()) {
    if (entry->epoch().end) secondClickOf(*entry);
  }
  testing::pumpEvents();
  ASSERT_NE(shownRunning(), nullptr);
  EXPECT_EQ(shownRunning()->epoch().title, "Review");
  EXPECT_TRUE(navigator_.pushed.empty()) << "no editor opened on the old entry";
}

TEST_F(TrackerPageTest, WhileAStartRunsTheToggleTakesNoPress) {
  chooseListView();
  TrackerPage& page = openPage();
  page.titleController().setText("Only once");
  Gtk::Button& toggle = page.buttonBar().toggleButton();
  holdWrites();
  toggle.clicked();
  testing::pumpEvents();
  ASSERT_TRUE(page.buttonBar().toggleInFlight());
  toggle.clicked();
  toggle.clicked();
  releaseWrites();
  ASSERT_TRUE(waitFor([&] { return !page.buttonBar().toggleInFlight(); }));
  testing::pumpEvents();
  ASSERT_NE(shownRunning(), nullptr);
  EXPECT_EQ(shownRunning()->epoch().title, "Only once");
  EXPECT_EQ(shownCount(), 1u);
  EXPECT_TRUE(page.scaffold().snackBarHost().messageLabel().get_text().empty()) << "no refused second start";
}

TEST_F(TrackerPageTest, TypedKeysLandInTheTitleWithoutAClickAndEnterStartsIt) {
  chooseListView();
  TrackerPage& page = openPage();
  testing::giveKeyboardFocus(window_);
  testing::pumpEvents();
  testing::typeText(window_, "Plan the week");
  EXPECT_EQ(page.titleController().text(), "Plan the week") << "a blank is typed, not a press of Start";
  testing::tapKey(window_, GDK_KEY_Return);
  ASSERT_TRUE(waitFor([&] { return shownRunning() != nullptr; }));
  EXPECT_EQ(shownRunning()->epoch().title, "Plan the week");
  EXPECT_EQ(shownCount(), 1u);
}

TEST_F(TrackerPageTest, EscapeClosesTheSettingsSheetAndTheTitleHasTheKeysAgain) {
  chooseListView();
  TrackerPage& page = openPage();
  testing::giveKeyboardFocus(window_);
  page.openSettingsMenu();
  testing::pumpEvents();
  testing::tapKey(window_, GDK_KEY_Escape);
  EXPECT_FALSE(page.settingsMenuOpen());
  testing::typeText(window_, "After");
  EXPECT_EQ(page.titleController().text(), "After");
}

TEST_F(TrackerPageTest, TheStoreBeatsEachMinuteAndTheBarTicksEachSecondOnlyWhileAnEpochRuns) {
  chooseListView();
  TrackerPage& page = openPage();
  int impulses = 0;
  Subscription counting = store_->timerPipe().listen([&](const TimerEvents& event) {
    if (event.kind == TimerEventsEnum::impulse) ++impulses;
  });
  ASSERT_TRUE(waitFor([&] { return page.epochList().emptyLabel().is_visible(); }));
  EXPECT_FALSE(page.appBar().ticking()) << "with nothing running nothing wakes the idle program";
  EXPECT_FALSE(store_->minuteBeatArmed());
  minuteBeat_.advance(5min);
  EXPECT_EQ(impulses, 0);

  page.submitTask("beat");
  ASSERT_TRUE(waitFor([&] { return shownCount() == 1; }));
  EXPECT_TRUE(page.appBar().ticking()) << "a running Epoch's elapsed time moves every second";
  EXPECT_TRUE(store_->minuteBeatArmed());
  impulses = 0;
  minuteBeat_.advance(59s);
  testing::pumpEvents();
  EXPECT_EQ(impulses, 0);
  clock_.advance(3min);
  minuteBeat_.advance(1s);
  ASSERT_TRUE(waitFor([&] { return impulses == 1; }));
  EXPECT_EQ(shownEntries()[0]->durationLabel().get_text(), "3m") << "the impulse redraws running durations";

  page.appBar().stopButton().clicked();
  ASSERT_TRUE(waitFor([&] { return !page.appBar().shownEpoch().has_value(); }));
  EXPECT_FALSE(page.appBar().ticking());
  ASSERT_TRUE(waitFor([&] { return !store_->minuteBeatArmed(); }));
  minuteBeat_.advance(5min);
  EXPECT_EQ(impulses, 1);
}

TEST_F(TrackerPageTest, ScrollingNearTheEndGrowsTheWindowBySixtyOnceAndStopsWhenTheStoreHasNoMore) {
  const Instant newest = test::localInstant(2025, 12, 14, 9, 0);
  for (int day = 0; day < 50; ++day) {
    for (int slot = 0; slot < 3; ++slot) add(ended(newest - std::chrono::hours(24 * day) + slot * 1h, 30min, "E"));
  }
  chooseListView();
  TrackerPage& page = openPage();
  ASSERT_TRUE(waitFor([&] { return shownCount() == 60; }));
  auto scrollToEnd = [&] {
    auto adjustment = page.epochList().scroller().get_vadjustment();
    testing::runUntil([&] { return adjustment->get_upper() > adjustment->get_page_size(); });
    adjustment->set_value(adjustment->get_upper() - adjustment->get_page_size());
  };

  scrollToEnd();
  EXPECT_EQ(page.epochWindow().recentLimit, 120);
  EXPECT_TRUE(page.epochWindow().expanding);
  scrollToEnd();
  EXPECT_EQ(page.epochWindow().recentLimit, 120) << "one approach grows the window once";
  ASSERT_TRUE(waitFor([&] { return shownCount() == 120 && !page.epochWindow().expanding; }));

  scrollToEnd();
  ASSERT_TRUE(waitFor([&] { return shownCount() == 150 && !page.epochWindow().expanding; }));
  EXPECT_EQ(page.epochWindow().recentLimit, 180);
  scrollToEnd();
  ASSERT_TRUE(waitFor([&] { return !page.epochWindow().expanding; }));
  EXPECT_EQ(page.epochWindow().recentLimit, 240);
  testing::pumpEvents();
  scrollToEnd();
  testing::pumpEvents();
  EXPECT_EQ(page.epochWindow().recentLimit, 240) << "a grown window that showed nothing new ends the growth";
  EXPECT_EQ(store_->recentLimit(), 240);
}

TEST_F(TrackerPageTest, AListThatFitsOnScreenNeverGrows) {
  add(ended(test::localInstant(2025, 12, 14, 9, 0), 1h, "Only"));
  chooseListView();
  TrackerPage& page = openPage();
  ASSERT_TRUE(waitFor([&] { return shownCount() == 1; }));
  page.epochList().handleEpochScroll();
  EXPECT_EQ(page.epochWindow().recentLimit, 60);
}

TEST_F(TrackerPageTest, WorkspaceChipsFilterTheListAndHideOtherTeamsEntries) {
  const Instant day = test::localInstant(2025, 12, 14, 9, 0);
  add(ended(day, 1h, "Private work"));
  EpochEntity alpha = ended(day + 1h, 1h, "Alpha work");
  alpha.visibility = "team";
  alpha.workspaceId = "w-alpha";
  alpha.isBillable = true;
  add(alpha);
  EpochEntity beta = ended(day + 2h, 1h, "Beta work");
  beta.visibility = "team";
  beta.workspaceId = "w-beta";
  beta.isBillable = false;
  add(beta);
  filter_->setWorkspaceLoader([this](bool) -> Task<std::vector<WorkspaceMetadata>> {
    co_return std::vector<WorkspaceMetadata>{
        WorkspaceMetadata("w-alpha", "Alpha", "member", "active", DateTime::local(clock_.now())),
        WorkspaceMetadata("w-beta", "Beta", "member", "active", DateTime::local(clock_.now()))};
  });
  chooseListView();
  TrackerPage& page = openPage();
  ASSERT_TRUE(waitFor([&] { return page.filterBar().chips().size() == 3 && shownCount() == 3; }));
  std::vector<Gtk::ToggleButton*> chips = page.filterBar().chips();
  EXPECT_EQ(chips[0]->get_name(), "workspace-chip-all");
  EXPECT_TRUE(chips[0]->get_active());

  chips[1]->clicked();
  ASSERT_TRUE(waitFor([&] { return shownCount() == 1; }));
  EXPECT_EQ(shownEntries()[0]->titleLabel().get_text(), "Alpha work");
  EXPECT_EQ(shownEntries()[0]->pillTexts(), (std::vector<std::string>{"Team", "Billable"}));
  chips = page.filterBar().chips();
  EXPECT_TRUE(chips[1]->get_active());
  EXPECT_FALSE(chips[0]->get_active());

  chips[2]->clicked();
  ASSERT_TRUE(waitFor([&] { return shownCount() == 1 && shownEntries()[0]->titleLabel().get_text() == "Beta work"; }));
  EXPECT_EQ(shownEntries()[0]->pillTexts(), (std::vector<std::string>{"Team", "Non-billable"}));
  page.filterBar().chips()[0]->clicked();
  ASSERT_TRUE(waitFor([&] { return shownCount() == 3; }));
}

TEST_F(TrackerPageTest, WithoutWorkspacesTheChipRowIsASpacer) {
  chooseListView();
  TrackerPage& page = openPage();
  testing::pumpEvents();
  EXPECT_TRUE(page.filterBar().chips().empty());
  EXPECT_EQ(page.filterBar().get_visible_child_name(), "spacer");
}

TEST_F(TrackerPageTest, SheetEntriesOpenTheirRoutesAndTheThemeChoiceKeepsTheSheetOpen) {
  TrackerPage& page = openPage();
  page.openSettingsMenu();
  page.settingsSheet()->themeItem(ThemeMode::dark).activate();
  EXPECT_EQ(theme_, ThemeMode::dark);
  ASSERT_TRUE(page.settingsMenuOpen());
  EXPECT_EQ(page.settingsSheet()->themeLabel().get_text(), "Theme: Dark");

  struct Case {
    std::string entry;
    std::string route;
  };
  for (const Case& c : std::vector<Case>{{"Profile", "/user"},
                                         {"Integrations", "/integrations"},
                                         {"Privacy and Sync", "/synchronization"},
                                         {"About", "/about"}}) {
    SCOPED_TRACE(c.entry);
    page.openSettingsMenu();
    ASSERT_NE(page.settingsSheet()->entry(c.entry), nullptr);
    page.settingsSheet()->entry(c.entry)->clicked();
    EXPECT_FALSE(page.settingsMenuOpen());
    EXPECT_EQ(navigator_.pushed.back(), c.route);
  }
  page.openSettingsMenu();
  page.settingsSheet()->closeButton().clicked();
  EXPECT_FALSE(page.settingsMenuOpen());
}

TEST_F(TrackerPageTest, SwitchingCaptureOnGoesThroughTheCoordinatorAndTheSubtitleFollowsTheState) {
  TrackerPage& page = openPage();
  page.openSettingsMenu();
  page.settingsSheet()->captureSwitch().set_active(true);
  EXPECT_FALSE(page.settingsMenuOpen());
  ASSERT_TRUE(waitFor([&] { return !page.trackingChangeInFlight(); }));
  const auto state = coordinator_->state().value();
  page.openSettingsMenu();
  EXPECT_EQ(page.settingsSheet()->captureSwitch().get_active(), state->explicitlyEnabled);
  EXPECT_EQ(page.settingsSheet()->captureSubtitleLabel().get_text(),
            captureSubtitle(state->explicitlyEnabled, state->lifecycle));
}

}  // namespace
}  // namespace qv
