// The walkthrough on a shown tracker page over a real preference file and a
// real coordinator: the start-up offer and the first run, a later view's
// run, deferral while the settings sheet is open, skip and finish records,
// a stale run on a profile change, the inspector step and its queue, the
// replay, a failing preference store, and what the overlay draws and lets
// through.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/screens/tracker/testing/tracker_onboarding_world.h"

namespace qv {
namespace {

using autotracking::TrackingView;
using Step = TrackerOnboardingStep;
using TrackerOnboardingLifecycle = test::TrackerOnboardingWorld;

TEST_F(TrackerOnboardingLifecycle, ANewListProfileGetsTheSetUpThenTheListRunAndTheMenuTourRecordsAll) {
  chooseListView();
  openPage(walkthroughOptions());
  passSetUpOffer();

  waitForStep(Step::welcome);
  EXPECT_EQ(walkthrough().steps(),
            (std::vector<Step>{Step::welcome, Step::captureStatus, Step::titleSearch, Step::delimiter, Step::menu}));
  nextUntil(Step::delimiter);
  EXPECT_FALSE(overlay().nextButton().get_sensitive());
  EXPECT_TRUE(overlay().hintLabel().get_visible());
  EXPECT_EQ(overlay().hintLabel().get_text(), "Try format: category@what you did");
  typeTitle("Meeting@weekly sync");
  EXPECT_TRUE(overlay().nextButton().get_sensitive());
  EXPECT_FALSE(overlay().hintLabel().get_visible());
  overlay().nextButton().clicked();

  EXPECT_EQ(walkthrough().currentStep(), Step::menu);
  EXPECT_FALSE(overlay().shown()) << "the sheet takes over at the menu step";
  ASSERT_NE(page_->settingsSheet(), nullptr);
  EXPECT_TRUE(page_->settingsSheet()->onboardingMode());
  finishMenuTour();

  EXPECT_FALSE(walkthrough().isActive());
  ASSERT_TRUE(waitFor([&] { return recorded(stageKey(TrackerOnboardingStage::sharedMenu)); }));
  EXPECT_TRUE(recorded(viewKey(TrackingView::list)));
  EXPECT_EQ(PreferenceStore(preferences_->file()).getInt(TrackerOnboardingPrefs::scopedKey(profileId_, TrackingView::list, "version")), 1);
  EXPECT_TRUE(recorded(stageKey(TrackerOnboardingStage::captureStatus)));
  EXPECT_FALSE(recorded(viewKey(TrackingView::timeline)));
}

TEST_F(TrackerOnboardingLifecycle, NothingStartsWithoutAnAttachedProfileUntilOneIsAttached) {
  chooseListView();
  runTask(coordinator_->detach(autotracking::AutotrackingCaptureGapReason::profileChanged));
  openPage(walkthroughOptions());
  for (int turn = 0; turn < 20; ++turn) testing::pumpEvents();
  EXPECT_EQ(page_->onboardingDialog(), nullptr);
  EXPECT_FALSE(walkthrough().isActive());
  EXPECT_FALSE(overlay().dimLayer().get_mapped()) << "no run, yet the page is covered";
  EXPECT_FALSE(overlay().card().get_mapped());

  runTask(coordinator_->switchProfile(profileId_, dir_.path()));
  passSetUpOffer();
  waitForStep(Step::welcome);
}

TEST_F(TrackerOnboardingLifecycle, TheTimelineViewLaterRunsItsFiveStepsOnly) {
  setUpAlreadyDone();
  TrackerOnboardingPrefs prefs([p = preferences_] { return p; });
  runTask(prefs.markCompleted(profileId_, TrackingView::list));
  runTask(prefs.markCaptureStatusCompleted(profileId_));
  runTask(prefs.markSharedMenuCompleted(profileId_));
  runTask(coordinator_->setTrackingView(TrackingView::timeline));
  openPage(walkthroughOptions());

  waitForStep(Step::timelineWelcome);
  EXPECT_EQ(walkthrough().steps(), (std::vector<Step>{Step::timelineWelcome, Step::timelineNavigation,
                                                      Step::timelineReview, Step::timelineManualAction,
                                                      Step::timelineManualRegion}));
  EXPECT_FALSE(overlay().backButton().get_visible()) << "no Back on the first step";
  side_->suggestions = 2;
  nextUntil(Step::timelineReview);
  EXPECT_EQ(overlay().lineLabels().back()->get_text(),
            "Select a suggestion to Accept it, or Dismiss activity you do not want to keep.");
  nextUntil(Step::timelineManualRegion);
  EXPECT_EQ(overlay().nextButton().get_label(), "Finish");
  EXPECT_TRUE(overlay().backButton().get_visible());
  overlay().nextButton().clicked();
  ASSERT_TRUE(waitFor([&] { return recorded(viewKey(TrackingView::timeline)); }));
  EXPECT_EQ(page_->settingsSheet(), nullptr) << "no menu step in this run";
}

TEST_F(TrackerOnboardingLifecycle, AViewChosenInTheSheetStartsItsRunOnlyAfterTheSheetClosed) {
  setUpAlreadyDone();
  TrackerOnboardingPrefs prefs([p = preferences_] { return p; });
  runTask(prefs.markCompleted(profileId_, TrackingView::list));
  runTask(prefs.markCaptureStatusCompleted(profileId_));
  runTask(prefs.markSharedMenuCompleted(profileId_));
  chooseListView();
  openPage(walkthroughOptions());
  for (int turn = 0; turn < 20; ++turn) testing::pumpEvents();
  ASSERT_FALSE(walkthrough().isActive());
  bool startedWithSheetOpen = false;
  Subscription watch = walkthrough().addListener([&] {
    if (walkthrough().isActive() && page_->settingsMenuOpen()) startedWithSheetOpen = true;
  });

  page_->openSettingsMenu();
  page_->settingsSheet()->viewItem(TrackingView::timeline).activate();

  waitForStep(Step::timelineWelcome);
  EXPECT_FALSE(startedWithSheetOpen);
  EXPECT_FALSE(page_->settingsMenuOpen());
}

TEST_F(TrackerOnboardingLifecycle, SkipOnTheFirstStepRecordsEveryDuePartAndNothingStartsAgain) {
  setUpAlreadyDone();
  chooseListView();
  openPage(walkthroughOptions());
  waitForStep(Step::welcome);

  overlay().skipButton().clicked();

  ASSERT_TRUE(waitFor([&] { return recorded(stageKey(TrackerOnboardingStage::sharedMenu)); }));
  EXPECT_TRUE(recorded(viewKey(TrackingView::list)));
  EXPECT_TRUE(recorded(stageKey(TrackerOnboardingStage::captureStatus)));
  closePage();
  openPage(walkthroughOptions());
  for (int turn = 0; turn < 30; ++turn) testing::pumpEvents();
  EXPECT_FALSE(walkthrough().isActive());
}

TEST_F(TrackerOnboardingLifecycle, WhileARunIsActiveViewAndCaptureChangesAreRefused) {
  setUpAlreadyDone();
  chooseListView();
  openPage(walkthroughOptions());
  waitForStep(Step::welcome);

  runTask(page_->setTrackingView(TrackingView::timeline));
  runTask(page_->setCaptureEnabled(true));

  EXPECT_EQ(coordinator_->state().value()->view, TrackingView::list);
  EXPECT_FALSE(coordinator_->state().value()->explicitlyEnabled);
}

TEST_F(TrackerOnboardingLifecycle, AProfileChangeMidRunRemovesItClosesTheSheetAndRecordsNothing) {
  setUpAlreadyDone();
  chooseListView();
  openPage(walkthroughOptions());
  waitForStep(Step::welcome);
  nextUntil(Step::delimiter);
  typeTitle("Meeting@weekly sync");
  overlay().nextButton().clicked();
  ASSERT_TRUE(page_->settingsMenuOpen());

  test::TempDir other;
  runTask(coordinator_->switchProfile("p_other", other.path()));
  testing::pumpEvents();

  EXPECT_FALSE(walkthrough().isActive());
  EXPECT_FALSE(page_->settingsMenuOpen());
  EXPECT_FALSE(overlay().shown());
  for (int turn = 0; turn < 20; ++turn) testing::pumpEvents();
  EXPECT_FALSE(recorded(viewKey(TrackingView::list)));
  EXPECT_FALSE(recorded(stageKey(TrackerOnboardingStage::captureStatus)));
  EXPECT_FALSE(recorded(stageKey(TrackerOnboardingStage::sharedMenu)));
}

TEST_F(TrackerOnboardingLifecycle, TheFirstSelectionExplainsTheInspectorOnceForItsKind) {
  struct Case {
    bool suggestion;
    const char* title;
  };
  for (const Case& c : {Case{true, "Review this suggestion"}, Case{false, "Work with this time entry"}}) {
    SCOPED_TRACE(c.title);
    runTask(preferences_->remove(TrackerOnboardingPrefs::stageKey(profileId_, TrackerOnboardingStage::inspector,
                                                                  "completed")));
    setUpAlreadyDone();
    recordAllDone();
    runTask(coordinator_->setTrackingView(TrackingView::timeline));
    openPage(walkthroughOptions());
    for (int turn = 0; turn < 20; ++turn) testing::pumpEvents();
    ASSERT_FALSE(walkthrough().isActive());

    side_->userSelects(c.suggestion);
    ASSERT_TRUE(waitFor([&] { return walkthrough().isActive(); }));
    EXPECT_EQ(overlay().titleLabel().get_text(), c.title);
    EXPECT_EQ(overlay().nextButton().get_label(), "Finish");
    overlay().nextButton().clicked();
    ASSERT_TRUE(waitFor([&] { return recorded(stageKey(TrackerOnboardingStage::inspector)); }));

    side_->userSelects(!c.suggestion);
    for (int turn = 0; turn < 20; ++turn) testing::pumpEvents();
    EXPECT_FALSE(walkthrough().isActive()) << "the inspector is explained once";
    closePage();
  }
}

TEST_F(TrackerOnboardingLifecycle, ASelectionDuringARunIsQueuedAndFollowsTheRecordedRun) {
  setUpAlreadyDone();
  TrackerOnboardingPrefs prefs([p = preferences_] { return p; });
  runTask(prefs.markCaptureStatusCompleted(profileId_));
  runTask(prefs.markSharedMenuCompleted(profileId_));
  runTask(coordinator_->setTrackingView(TrackingView::timeline));
  openPage(walkthroughOptions());
  waitForStep(Step::timelineWelcome);

  side_->userSelects(false);
  ASSERT_TRUE(waitFor([&] { return page_->pendingInspectorSelection().has_value(); }));
  EXPECT_EQ(walkthrough().currentStep(), Step::timelineWelcome);
  // The kind follows the span selected when the step starts.
  side_->selected = true;
  overlay().skipButton().clicked();

  ASSERT_TRUE(waitFor([&] { return walkthrough().isActive(); }));
  EXPECT_EQ(walkthrough().currentStep(), Step::inspectorSuggestion);
  EXPECT_TRUE(recorded(viewKey(TrackingView::timeline)));
}

TEST_F(TrackerOnboardingLifecycle, AReplayWithASpanSelectedRunsTheWholeTimelineWalkthroughThenTheInspector) {
  setUpAlreadyDone();
  recordAllDone();
  runTask(coordinator_->setTrackingView(TrackingView::timeline));
  openPage(walkthroughOptions());
  for (int turn = 0; turn < 20; ++turn) testing::pumpEvents();
  side_->selected = true;
  bool startedWithSheetOpen = false;
  Subscription watch = walkthrough().addListener([&] {
    if (walkthrough().isActive() && walkthrough().stepIndex() == 0 && page_->settingsMenuOpen()) {
      startedWithSheetOpen = true;
    }
  });

  page_->openSettingsMenu();
  Gtk::Button* replay = page_->settingsSheet()->entry("Replay onboarding");
  ASSERT_NE(replay, nullptr);
  ASSERT_TRUE(replay->get_sensitive());
  replay->clicked();

  waitForStep(Step::timelineWelcome);
  EXPECT_FALSE(startedWithSheetOpen) << "a replay never starts while the sheet shows";
  EXPECT_EQ(walkthrough().steps().size(), 7u);
  EXPECT_EQ(walkthrough().steps()[1], Step::captureStatus);
  nextUntil(Step::menu);
  finishMenuTour();
  ASSERT_TRUE(waitFor([&] { return walkthrough().isActive(); }));
  EXPECT_EQ(walkthrough().currentStep(), Step::inspectorSuggestion);
}

TEST_F(TrackerOnboardingLifecycle, AFailingPreferenceStoreIsLoggedAndLeavesThePageUsable) {
  setUpAlreadyDone();
  chooseListView();
  openPage(walkthroughOptions());
  waitForStep(Step::welcome);
  breakPreferenceWrites();

  overlay().skipButton().clicked();

  ASSERT_TRUE(waitFor([&] { return sink_->contains("[ONBOARDING] Recording the finished walkthrough failed: "); }));
  EXPECT_FALSE(walkthrough().isActive());
  EXPECT_FALSE(overlay().shown());
  page_->openSettingsMenu();
  EXPECT_TRUE(page_->settingsMenuOpen());
  page_->closeSettingsMenu();
  page_->submitTask("QV@After a failed record");
  ASSERT_TRUE(waitFor([&] { return page_->appBar().shownEpoch().has_value(); })) << "tracking works on";
}

TEST_F(TrackerOnboardingLifecycle, AFailingMigrationAtStartUpIsLoggedAndNoRunStarts) {
  setUpAlreadyDone();
  runTask(preferences_->setBool("tracker_onboarding_completed", true));
  runTask(preferences_->setInt("tracker_onboarding_version", 1));
  chooseListView();
  breakPreferenceWrites();
  openPage(walkthroughOptions());

  ASSERT_TRUE(waitFor([&] { return sink_->contains("[ONBOARDING] Start-up walkthrough failed: "); }));
  EXPECT_FALSE(walkthrough().isActive());
  page_->openSettingsMenu();
  EXPECT_TRUE(page_->settingsMenuOpen());
}

// --- What the overlay draws and lets through

TEST_F(TrackerOnboardingLifecycle, AtTheDelimiterStepThePageIsNotDimmedAndTheTitleInputIsOutlined) {
  setUpAlreadyDone();
  chooseListView();
  openPage(walkthroughOptions());
  waitForStep(Step::welcome);
  nextUntil(Step::delimiter);

  ASSERT_TRUE(waitFor([&] { return overlay().resolvedHighlight().has_value(); }));
  EXPECT_FALSE(overlay().dims());
  std::optional<HighlightRect> input = rectForGlobalKey(page_->highlightKeys().find(TrackerPage::kTitleInputKey).get());
  ASSERT_TRUE(input);
  EXPECT_EQ(overlay().resolvedHighlight()->width, input->width);
  EXPECT_EQ(overlay().resolvedHighlight()->height, input->height);
}

TEST_F(TrackerOnboardingLifecycle, TheListWelcomeOutlinesTheSettingsButtonAndTheTimelineWelcomeNothing) {
  setUpAlreadyDone();
  chooseListView();
  openPage(walkthroughOptions());
  waitForStep(Step::welcome);
  ASSERT_TRUE(waitFor([&] { return overlay().resolvedHighlight().has_value(); }));
  EXPECT_TRUE(overlay().dims());
  int x = 0;
  int y = 0;
  page_->settingsButton().translate_coordinates(overlay().dimLayer(), 0, 0, x, y);
  EXPECT_EQ(*overlay().resolvedHighlight(),
            (HighlightRect{x, y, page_->settingsButton().get_allocated_width(),
                           page_->settingsButton().get_allocated_height()}));
  overlay().skipButton().clicked();
  closePage();

  runTask(coordinator_->setTrackingView(TrackingView::timeline));
  openPage(walkthroughOptions());
  waitForStep(Step::timelineWelcome);
  for (int frame = 0; frame < 5; ++frame) testing::waitForFrames(*page_, 1);
  EXPECT_TRUE(overlay().dims());
  EXPECT_FALSE(overlay().resolvedHighlight().has_value()) << "the timeline welcome has no cut-out";
}

TEST_F(TrackerOnboardingLifecycle, AStepWhoseElementIsNotLaidOutDimsWithoutACutOut) {
  setUpAlreadyDone();
  recordAllDone();
  runTask(coordinator_->setTrackingView(TrackingView::timeline));
  // The region missing from the start: no widget bears the inspector's key.
  TrackerPage::Options given = walkthroughOptions();
  auto build = given.timeline;
  given.timeline = [this, build](const TrackerServices& services) {
    auto side = build(services);
    side_->inspectorLaidOut = false;
    return side;
  };
  openPage(given);
  side_->userSelects(true);
  waitForStep(Step::inspectorSuggestion);
  for (int frame = 0; frame < 5; ++frame) testing::waitForFrames(*page_, 1);
  EXPECT_TRUE(overlay().dims());
  EXPECT_FALSE(overlay().resolvedHighlight().has_value());
}

TEST_F(TrackerOnboardingLifecycle, AShortWindowShrinksTheCardAndScrollsItsContent) {
  setUpAlreadyDone();
  chooseListView();
  openPage(walkthroughOptions());
  waitForStep(Step::welcome);
  nextUntil(Step::captureStatus);
  window_.set_size_request(396, 200);
  window_.resize(396, 200);
  ASSERT_TRUE(waitFor([&] { return window_.get_allocated_height() <= 240; }));
  for (int frame = 0; frame < 5; ++frame) testing::waitForFrames(*page_, 1);

  EXPECT_LE(overlay().card().get_allocated_height(), page_->get_allocated_height());
  EXPECT_LE(overlay().card().get_allocated_width(), TrackerOnboardingOverlay::kCardMaxWidth);
  auto adjustment = overlay().cardScroller().get_vadjustment();
  EXPECT_GT(adjustment->get_upper(), adjustment->get_page_size()) << "the content scrolls";
}

}  // namespace
}  // namespace qv
