#include "quillvane/screens/tracker/tracker_onboarding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

using autotracking::TrackingView;
using Step = TrackerOnboardingStep;

class TrackerOnboarding : public ::testing::Test {
 protected:
  void SetUp() override {
    subscription_ = controller_.addListener([this] { ++notified_; });
  }
  void walkTo(Step step) {
    while (controller_.isActive() && controller_.currentStep() != step) controller_.next();
    notified_ = 0;
  }

  TrackerOnboardingController controller_;
  Subscription subscription_;
  int notified_ = 0;
};

struct RunCase {
  const char* name;
  TrackingView view;
  bool captureStatus;
  bool viewPart;
  bool menu;
  std::vector<Step> steps;
};

TEST_F(TrackerOnboarding, RunsHoldTheDueParts) {
  const std::vector<RunCase> cases = {
      {"full list run", TrackingView::list, true, true, true,
       {Step::welcome, Step::captureStatus, Step::titleSearch, Step::delimiter, Step::menu}},
      {"full timeline run", TrackingView::timeline, true, true, true,
       {Step::timelineWelcome, Step::captureStatus, Step::timelineNavigation, Step::timelineReview,
        Step::timelineManualAction, Step::timelineManualRegion, Step::menu}},
      {"timeline view only", TrackingView::timeline, false, true, false,
       {Step::timelineWelcome, Step::timelineNavigation, Step::timelineReview, Step::timelineManualAction,
        Step::timelineManualRegion}},
      {"stages only", TrackingView::list, true, false, true, {Step::captureStatus, Step::menu}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    notified_ = 0;
    controller_.start(c.view, c.captureStatus, c.viewPart, c.menu);
    EXPECT_EQ(controller_.steps(), c.steps);
    EXPECT_TRUE(controller_.isActive());
    EXPECT_EQ(controller_.stepIndex(), 0);
    EXPECT_EQ(notified_, 1);
  }
}

TEST_F(TrackerOnboarding, DelimiterNeedsTextOnBothSidesOfTheFirstAt) {
  struct Case {
    const char* title;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"Meeting@weekly sync", true}, {"@x", false},         {"x@", false},
      {"no delimiter", false},       {"  @ x", false},      {"a @   ", false},
      {"a@b@c", true},               {"  JIRA-1 @ fix  ", true}, {"@", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    controller_.start();
    walkTo(Step::delimiter);
    controller_.setupDelimiterStep("");
    controller_.onInputChanged(c.title);
    EXPECT_EQ(controller_.canProceed(), c.ready);
  }
}

TEST_F(TrackerOnboarding, AValidTitleAlreadyThereKeepsNextDisabledUntilChanged) {
  controller_.start();
  walkTo(Step::delimiter);
  controller_.setupDelimiterStep("  Meeting@weekly sync ");
  EXPECT_EQ(controller_.delimiterBaseline(), "Meeting@weekly sync");
  EXPECT_FALSE(controller_.canProceed());

  controller_.onInputChanged("Meeting@weekly sync");
  EXPECT_FALSE(controller_.canProceed());
  controller_.onInputChanged("Meeting@weekly sync 2");
  EXPECT_TRUE(controller_.canProceed());
}

TEST_F(TrackerOnboarding, InputNotifiesOnlyWhenReadinessChangesAndOnlyAtTheDelimiterStep) {
  controller_.start();
  notified_ = 0;
  controller_.onInputChanged("a@b");
  EXPECT_EQ(notified_, 0);
  EXPECT_FALSE(controller_.delimiterReady());

  walkTo(Step::delimiter);
  controller_.onInputChanged("a@b");
  controller_.onInputChanged("a@bc");
  EXPECT_EQ(notified_, 1);
  controller_.onInputChanged("abc");
  EXPECT_EQ(notified_, 2);
}

TEST_F(TrackerOnboarding, RefusedMovesChangeNothingAndNotifyNobody) {
  controller_.start();
  notified_ = 0;
  controller_.back();
  EXPECT_EQ(controller_.stepIndex(), 0);

  walkTo(Step::delimiter);
  const int index = controller_.stepIndex();
  controller_.next();
  EXPECT_EQ(controller_.stepIndex(), index);

  controller_.startInspector(true);
  EXPECT_EQ(controller_.currentStep(), Step::delimiter);
  EXPECT_EQ(notified_, 0);

  TrackerOnboardingController idle;
  int idleNotified = 0;
  Subscription watch = idle.addListener([&] { ++idleNotified; });
  idle.next();
  idle.back();
  idle.skip();
  EXPECT_EQ(idleNotified, 0);
  EXPECT_FALSE(idle.canProceed());
  EXPECT_FALSE(idle.showsOverlay());
}

TEST_F(TrackerOnboarding, NextOnTheLastStepEndsTheRunLikeSkip) {
  controller_.start(TrackingView::timeline, false, true, false);
  walkTo(Step::timelineManualRegion);
  EXPECT_TRUE(controller_.isLastStep());

  controller_.next();

  EXPECT_FALSE(controller_.isActive());
  EXPECT_EQ(notified_, 1);
  // Left where they stood.
  EXPECT_EQ(controller_.currentStep(), Step::timelineManualRegion);
  EXPECT_FALSE(controller_.isLastStep());
}

TEST_F(TrackerOnboarding, TheInspectorRunIsOneStepOfTheSelectionsKind) {
  controller_.startInspector(true);
  EXPECT_EQ(controller_.steps(), std::vector<Step>{Step::inspectorSuggestion});
  EXPECT_EQ(controller_.content().title, "Review this suggestion");
  EXPECT_TRUE(controller_.isLastStep());
  controller_.skip();
  controller_.startInspector(false);
  EXPECT_EQ(controller_.content().title, "Work with this time entry");
  EXPECT_EQ(notified_, 3);
}

TEST_F(TrackerOnboarding, GettersFollowTheStep) {
  controller_.start();
  EXPECT_TRUE(controller_.showsOverlay());
  EXPECT_FALSE(controller_.allowsBackgroundInteraction());
  EXPECT_EQ(controller_.content().title, "Welcome to Quillvane onboarding");
  walkTo(Step::delimiter);
  EXPECT_TRUE(controller_.allowsBackgroundInteraction());
  EXPECT_EQ(controller_.content().lines.back(), "Examples: JIRA-123@fix login or Meeting@weekly sync.");
  controller_.onInputChanged("Meeting@weekly sync");
  controller_.next();
  EXPECT_EQ(controller_.currentStep(), Step::menu);
  EXPECT_FALSE(controller_.showsOverlay());
  EXPECT_TRUE(controller_.isLastStep());
}

TEST_F(TrackerOnboarding, SuggestionsFlagNotifiesOnlyWhenChangedAtTheReviewStep) {
  controller_.start(TrackingView::timeline);
  notified_ = 0;
  controller_.setTimelineHasSuggestions(true);
  EXPECT_EQ(notified_, 0);
  controller_.setTimelineHasSuggestions(false);
  walkTo(Step::timelineReview);
  EXPECT_EQ(controller_.content().lines.back(), "There is nothing you need to select yet.");

  controller_.setTimelineHasSuggestions(false);
  EXPECT_EQ(notified_, 0);
  controller_.setTimelineHasSuggestions(true);
  EXPECT_EQ(notified_, 1);
  EXPECT_EQ(controller_.content().lines.back(),
            "Select a suggestion to Accept it, or Dismiss activity you do not want to keep.");
}

}  // namespace
}  // namespace qv
