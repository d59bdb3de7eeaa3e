// The day timeline's activity curation and evidence operations over a
// scripted morning in a temporary profile: the real engine materializes the
// day and records the curations, the profile runtime coordinator saves the
// curation rules into the profile's privacy policy, and screenshot frames
// are stored by the screenshot cache's writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quillvane/screens/tracker/timeline/timeline_curation_world.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using autotracking::AutotrackingRepresentativeFrame;
using autotracking::AutotrackingRepresentativeFrameStatus;
using autotracking::AutotrackingReviewConstituent;
using curation_test::at;
using curation_test::dayStart;
using Operation = autotracking::QuillvaneAutotrackingActivityCurationOperation;

class TimelineCuration : public curation_test::TimelineCurationWorld {};

std::vector<std::string> activityOf(const std::vector<ProductionTimelineSpan>& spans) {
  std::vector<std::string> shown;
  for (const ProductionTimelineSpan& span : spans) {
    for (const AutotrackingReviewConstituent& c : span.constituents) {
      shown.push_back(formatIso8601Utc(c.startAt) + " " + c.displayTitle + " " +
                      c.representativeFrameReferenceId.value_or("-"));
    }
  }
  return shown;
}

TEST_F(TimelineCuration, AShortChatMarkedAsABreakReadsInSeconds) {
  const auto [suggestion, chat] = activity("Signal", at(9, 20));
  const std::optional<TimelineUndoCallback> undo =
      runTask(controller_->curateActivity(chat.id, Operation::countAsBreak, suggestion.id));
  ASSERT_TRUE(undo) << controller_->mutationError().value_or("");
  EXPECT_EQ(controller_->selectionNotice(), "45s counted as break.");
  EXPECT_EQ(controller_->latestUndoLabel(), "Mark its time as a break");
  ASSERT_TRUE(controller_->lastActivityCuration());
  EXPECT_EQ(controller_->lastActivityCuration()->curation.duration, 45s);
  EXPECT_EQ(controller_->lastActivityCuration()->curation.constituentId, chat.id);
  for (const std::string& shown : activityOf(controller_->spans())) {
    EXPECT_EQ(shown.find("Signal"), std::string::npos) << shown;
  }
}

TEST_F(TimelineCuration, KeptWorkTimeNamesItsDestinationAndUndoRestoresTheActivity) {
  const std::vector<std::string> before = activityOf(controller_->spans());
  const auto [suggestion, terminal] = activity("make test \u2014 Konsole", at(9, 40));
  const auto [same, notes] = activity("notes.md \u2014 Kate", at(10, 5));
  ASSERT_TRUE(runTask(controller_->curateActivity(terminal.id, Operation::countTimeOnly, suggestion.id, notes.id)))
      << controller_->mutationError().value_or("");
  const autotracking::AutotrackingActivityCurationReceipt receipt = *controller_->lastActivityCuration();
  EXPECT_EQ(receipt.curation.duration, 25min);
  EXPECT_EQ(receipt.curation.sourceStartAt, at(9, 40));
  EXPECT_EQ(receipt.curation.sourceEndAt, at(10, 5));
  ASSERT_TRUE(receipt.curation.destinationLabel);
  EXPECT_EQ(controller_->selectionNotice(), "25m retained in " + *receipt.curation.destinationLabel + ".");
  EXPECT_EQ(controller_->latestUndoLabel(), "Keep its time as work");

  runTask(controller_->undoLatest());
  EXPECT_EQ(activityOf(controller_->spans()), before) << "the terminal time is back as it was";
  EXPECT_FALSE(controller_->canUndo());
}

TEST_F(TimelineCuration, AnActivitySeenManyTimesIsHiddenWholeWhenItsTimeIsKept) {
  // The editor from 10:05 to 13:00 was seen five times.
  const auto [suggestion, notes] = activity("notes.md \u2014 Kate", at(10, 5));
  ASSERT_EQ(notes.endAt, at(13));
  ASSERT_TRUE(runTask(controller_->curateActivity(notes.id, Operation::countTimeOnly, suggestion.id)))
      << controller_->mutationError().value_or("");
  EXPECT_EQ(controller_->lastActivityCuration()->curation.duration, 2h + 55min);
  for (const std::string& shown : activityOf(controller_->spans())) {
    EXPECT_EQ(shown.find("notes.md"), std::string::npos) << shown;
  }
}

TEST_F(TimelineCuration, DestinationsAreTheActivitiesRightBeforeAndAfterTheHiddenOne) {
  // The terminal's time as a receipt would name it.
  autotracking::AutotrackingActivityCurationReceipt terminal;
  terminal.curation.sourceStartAt = at(9, 40);
  terminal.curation.sourceEndAt = at(10, 5);
  std::vector<std::string> candidates;
  for (const AutotrackingReviewConstituent& c : controller_->countTimeDestinationCandidates(terminal)) {
    candidates.push_back(formatIso8601Utc(c.startAt) + " " + c.displayTitle);
  }
  EXPECT_EQ(candidates, (std::vector<std::string>{formatIso8601Utc(at(9, 20, 45)) + " report.md \u2014 Kate",
                                                   formatIso8601Utc(at(10, 5)) + " notes.md \u2014 Kate"}));

  // Instants compare exactly: a microsecond off touches nothing.
  terminal.curation.sourceStartAt = at(9, 40) + 1us;
  terminal.curation.sourceEndAt = at(10, 5) - 1us;
  EXPECT_TRUE(controller_->countTimeDestinationCandidates(terminal).empty());
}

TEST_F(TimelineCuration, WithoutTouchingActivityThereIsNoDestinationToMoveTo) {
  autotracking::AutotrackingActivityCurationReceipt detached;
  detached.curation.sourceStartAt = at(9, 41);
  detached.curation.sourceEndAt = at(9, 42);
  EXPECT_TRUE(controller_->countTimeDestinationCandidates(detached).empty());
}

// Where each activity's time lies, by title.
std::vector<std::string> timeOf(const std::vector<ProductionTimelineSpan>& spans) {
  std::vector<std::string> shown;
  for (const ProductionTimelineSpan& span : spans) {
    for (const AutotrackingReviewConstituent& c : span.constituents) {
      shown.push_back(formatIso8601Utc(c.startAt) + "-" + formatIso8601Utc(c.endAt) + " " + c.displayTitle);
    }
  }
  return shown;
}

std::vector<std::string> idsOf(const std::vector<AutotrackingReviewConstituent>& constituents) {
  std::vector<std::string> ids;
  for (const AutotrackingReviewConstituent& c : constituents) ids.push_back(c.id);
  return ids;
}

TEST_F(TimelineCuration, KeptTimeMovesToTheOtherAdjacentActivityAndUndoBringsTheFirstBack) {
  const std::vector<std::string> before = timeOf(controller_->spans());
  const auto [suggestion, terminal] = activity("make test \u2014 Konsole", at(9, 40));
  const auto [earlier, report] = activity("report.md \u2014 Kate", at(9, 20, 45));
  const auto [later, notes] = activity("notes.md \u2014 Kate", at(10, 5));
  ASSERT_TRUE(runTask(controller_->curateActivity(terminal.id, Operation::countTimeOnly, suggestion.id)))
      << controller_->mutationError().value_or("");
  const autotracking::AutotrackingActivityCurationReceipt first = *controller_->lastActivityCuration();
  EXPECT_EQ(first.curation.destinationLabel, "report.md \u2014 Kate") << "the earlier work by default";
  EXPECT_EQ(workOfTheTerminalTime(), "window:report.md \u2014 Kate");
  const std::vector<std::string> kept = timeOf(controller_->spans());

  ASSERT_EQ(idsOf(controller_->countTimeDestinationCandidates(first)),
            (std::vector<std::string>{report.id, notes.id}));
  const std::optional<TimelineUndoCallback> undo = runTask(controller_->changeCountTimeDestination(first, notes.id));
  ASSERT_TRUE(undo) << controller_->mutationError().value_or("");
  EXPECT_EQ(controller_->selectionNotice(), "25m retained in notes.md \u2014 Kate.");
  EXPECT_EQ(controller_->latestUndoLabel(), "Keep its time as work");
  EXPECT_EQ(workOfTheTerminalTime(), "window:notes.md \u2014 Kate");
  ASSERT_TRUE(controller_->lastActivityCuration());
  const autotracking::AutotrackingStoredActivityCuration& moved = controller_->lastActivityCuration()->curation;
  EXPECT_NE(moved.correctionId, first.curation.correctionId);
  EXPECT_EQ(moved.constituentId, first.curation.constituentId);
  EXPECT_EQ(moved.suggestionId, first.curation.suggestionId);
  EXPECT_EQ(moved.sessionId, first.curation.sessionId);
  EXPECT_EQ(moved.operationId, "count_time_only");
  EXPECT_EQ(moved.duration, 25min);
  EXPECT_EQ(moved.sourceStartAt, at(9, 40));
  EXPECT_EQ(moved.sourceEndAt, at(10, 5));
  EXPECT_EQ(moved.destinationLabel, "notes.md \u2014 Kate");
  EXPECT_EQ(timeOf(controller_->spans()), kept) << "the terminal stays hidden";
  // Both neighbours still touch the hidden time: it can be moved back.
  EXPECT_EQ(idsOf(controller_->countTimeDestinationCandidates(*controller_->lastActivityCuration())),
            (std::vector<std::string>{report.id, notes.id}));

  runTask((*undo)());
  EXPECT_EQ(workOfTheTerminalTime(), "window:report.md \u2014 Kate") << "the first destination holds the time again";
  EXPECT_EQ(timeOf(controller_->spans()), kept);
  EXPECT_EQ(controller_->latestUndoLabel(), "Keep its time as work");
  runTask(controller_->undoLatest());
  EXPECT_EQ(timeOf(controller_->spans()), before);
  EXPECT_EQ(workOfTheTerminalTime(), "window:make test \u2014 Konsole");
  EXPECT_FALSE(controller_->canUndo());
}

TEST_F(TimelineCuration, MovingKeptTimeRefusesAStaleDestinationOrReceipt) {
  const auto [suggestion, terminal] = activity("make test \u2014 Konsole", at(9, 40));
  const auto [earlier, report] = activity("report.md \u2014 Kate", at(9, 20, 45));
  const auto [later, notes] = activity("notes.md \u2014 Kate", at(10, 5));
  const auto [chatSpan, chat] = activity("Signal", at(9, 20));
  ASSERT_TRUE(runTask(controller_->curateActivity(terminal.id, Operation::countTimeOnly, suggestion.id)))
      << controller_->mutationError().value_or("");
  const autotracking::AutotrackingActivityCurationReceipt first = *controller_->lastActivityCuration();
  const std::vector<std::string> curated = timeOf(controller_->spans());
  const std::vector<std::int64_t> undos = ProductionDayTimelineControllerTestPeer::undoSerials(*controller_);

  autotracking::AutotrackingActivityCurationReceipt otherCorrection = first;
  otherCorrection.curation.correctionId = "activity-other";
  autotracking::AutotrackingActivityCurationReceipt asBreak = first;
  asBreak.curation.operationId = "count_as_break";
  struct Case {
    const char* what;
    autotracking::AutotrackingActivityCurationReceipt receipt;
    std::string destination;
  };
  const std::vector<Case> cases = {
      {"an activity away from the hidden time", first, chat.id},
      {"an activity that is gone", first, "constituent:gone"},
      {"a receipt of another curation", otherCorrection, notes.id},
      {"a receipt that no longer keeps time as work", asBreak, notes.id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(runTask(controller_->changeCountTimeDestination(c.receipt, c.destination)));
    EXPECT_EQ(controller_->mutationError(), "The selected activity changed. Refresh and try again.");
    EXPECT_EQ(controller_->lastActivityCuration()->curation, first.curation);
    EXPECT_EQ(ProductionDayTimelineControllerTestPeer::undoSerials(*controller_), undos) << "no second undo";
    EXPECT_EQ(timeOf(controller_->spans()), curated) << "nothing written";
  }

  // Once moved, the first receipt is no longer the curation in force.
  ASSERT_TRUE(runTask(controller_->changeCountTimeDestination(first, notes.id)))
      << controller_->mutationError().value_or("");
  const autotracking::AutotrackingActivityCurationReceipt moved = *controller_->lastActivityCuration();
  EXPECT_FALSE(runTask(controller_->changeCountTimeDestination(first, report.id)));
  EXPECT_EQ(controller_->mutationError(), "The selected activity changed. Refresh and try again.");

  // An undone curation leaves nothing to move, though its neighbours still
  // touch the activity it hid: the review refuses.
  runTask(controller_->undoLatest());
  runTask(controller_->undoLatest());
  ASSERT_EQ(timeOf(controller_->spans()).size(), 5u);
  const std::vector<std::string> restored = timeOf(controller_->spans());
  EXPECT_FALSE(runTask(controller_->changeCountTimeDestination(moved, report.id)));
  EXPECT_EQ(controller_->mutationError(),
            "The affected timeline entry changed. Review the updated entry before trying again.");
  EXPECT_EQ(timeOf(controller_->spans()), restored);
  EXPECT_FALSE(controller_->canUndo());
}

TEST_F(TimelineCuration, StaleTargetsAreRefusedBeforeAnythingIsWritten) {
  const auto [suggestion, chat] = activity("Signal", at(9, 20));
  EXPECT_FALSE(runTask(controller_->curateActivity("constituent:gone", Operation::excludeEntirely, suggestion.id)));
  EXPECT_EQ(controller_->mutationError(), "The selected activity changed. Refresh and try again.");
  EXPECT_FALSE(runTask(controller_->curateActivity(chat.id, Operation::excludeEntirely, "suggestion:gone")));
  EXPECT_EQ(controller_->mutationError(), "The selected activity changed. Refresh and try again.");
  EXPECT_FALSE(runTask(controller_->detachEvidence("review-evidence:gone", suggestion.id)));
  EXPECT_EQ(controller_->mutationError(), "The screenshot evidence changed. Refresh and try again.");
  EXPECT_FALSE(controller_->canUndo());
  EXPECT_FALSE(controller_->lastActivityCuration());
}

TEST_F(TimelineCuration, ARefusalOfTheReviewReachesTheStatusAsItsSafeMessage) {
  const auto [suggestion, chat] = activity("Signal", at(9, 20));
  // The review moved on to the day before behind the timeline's back.
  const autotracking::AutotrackingDayWindow before(dayStart() - 24h, dayStart());
  runTask(service_->loadDay(dayStart() - 1us, before));
  EXPECT_FALSE(runTask(controller_->curateActivity(chat.id, Operation::countAsBreak, suggestion.id)));
  EXPECT_EQ(controller_->mutationError(),
            "The affected timeline entry changed. Review the updated entry before trying again.");
  EXPECT_FALSE(controller_->canUndo());
  EXPECT_FALSE(controller_->lastActivityCuration());
}

TEST_F(TimelineCuration, ABreakMadeAutomaticIsARuleOfThePolicyUntilItsUndo) {
  AutotrackingPrivacyOperationIntent intent;
  intent.prefill.target = autotracking::AutotrackingPrivacyTarget::appName;
  intent.prefill.pattern = "Signal";
  intent.prefill.activityCurationOperation = Operation::countAsBreak;
  ASSERT_TRUE(runTask(controller_->makeAutomaticActivityCuration(intent)))
      << controller_->mutationError().value_or("");
  EXPECT_EQ(controller_->selectionNotice(), "Mark its time as a break will apply automatically.");
  EXPECT_EQ(controller_->latestUndoLabel(), "Make mark its time as a break automatic");

  const std::vector<autotracking::AutotrackingPrivacyRule> rules = engine_.coordinator->privacyPolicy().value()->rules;
  ASSERT_EQ(rules.size(), 1u);
  const autotracking::AutotrackingPrivacyRule rule = rules.front();
  EXPECT_TRUE(rule.id.starts_with("activity-")) << rule.id;
  EXPECT_EQ(rule.id.size(), std::string("activity-").size() + 36);
  EXPECT_EQ(rule.target, autotracking::AutotrackingPrivacyTarget::appName);
  EXPECT_EQ(rule.pattern, "Signal");
  EXPECT_EQ(rule.matchKind, autotracking::AutotrackingPrivacyMatchKind::literal);
  EXPECT_EQ(rule.priority, 100);
  EXPECT_TRUE(rule.enabled);
  EXPECT_TRUE(rule.actions.empty());
  EXPECT_EQ(rule.activityCurationOperation, Operation::countAsBreak);
  EXPECT_TRUE(rule.applyToAcceptedEpochEvidence);
  for (const std::string& shown : activityOf(controller_->spans())) {
    EXPECT_EQ(shown.find("Signal"), std::string::npos) << "the rule applies at once: " << shown;
  }

  runTask(controller_->undoLatest());
  EXPECT_TRUE(engine_.coordinator->privacyPolicy().value()->rules.empty());
  EXPECT_EQ(ruleChanges_, (std::vector<std::string>{"create " + rule.id, "delete " + rule.id}));
}

TEST_F(TimelineCuration, AFailedRuleSaveRegistersNoUndo) {
  replaceActivityCurationRule_ = [](autotracking::AutotrackingActivityCurationRuleChange) -> Task<void> {
    throw tracking::StateError("The privacy policy could not be saved.");
    co_return;
  };
  controller_->dispose();
  open(engineSource_, "p1", engine_.profileDir("p1"));
  ASSERT_TRUE(load());
  AutotrackingPrivacyOperationIntent intent;
  intent.prefill.pattern = "Signal";
  EXPECT_FALSE(runTask(controller_->makeAutomaticActivityCuration(intent)));
  EXPECT_TRUE(controller_->mutationError().has_value());
  EXPECT_FALSE(controller_->canUndo());
}

TEST_F(TimelineCuration, RemovingAScreenshotTakesItOutOfTheEvidenceUntilUndo) {
  const std::vector<std::string> before = activityOf(controller_->spans());
  const auto [suggestion, terminal] = activity("make test \u2014 Konsole", at(9, 40));
  ASSERT_TRUE(terminal.representativeFrameEvidenceId);
  ASSERT_TRUE(runTask(controller_->detachEvidence(*terminal.representativeFrameEvidenceId, suggestion.id)))
      << controller_->mutationError().value_or("");
  EXPECT_EQ(controller_->latestUndoLabel(), "Remove screenshot evidence");
  const auto [after, bare] = activity("make test \u2014 Konsole", at(9, 40));
  EXPECT_FALSE(bare.representativeFrameReferenceId);

  runTask(controller_->undoLatest());
  EXPECT_EQ(activityOf(controller_->spans()), before);
  // The screenshot is the suggestion's again: its frame can be read.
  const auto [restored, again] = activity("make test \u2014 Konsole", at(9, 40));
  EXPECT_EQ(again.representativeFrameEvidenceId, terminal.representativeFrameEvidenceId);
  EXPECT_EQ(again.representativeFrameReferenceId, terminal.representativeFrameReferenceId);
  EXPECT_EQ(runTask(controller_->readRepresentativeFrame(again, false)).status,
            AutotrackingRepresentativeFrameStatus::available);
}

TEST_F(TimelineCuration, FramesAreReadOnlyWhileTheEvidenceAndProfileHold) {
  const auto [suggestion, terminal] = activity("make test \u2014 Konsole", at(9, 40));
  const auto [chatSpan, chat] = activity("Signal", at(9, 20));
  using Status = AutotrackingRepresentativeFrameStatus;

  const AutotrackingRepresentativeFrame frame = runTask(controller_->readRepresentativeFrame(terminal, false));
  EXPECT_EQ(frame.status, Status::available);
  EXPECT_FALSE(frame.bytes.empty());
  ASSERT_EQ(frameQueries_, std::vector<std::string>{*terminal.representativeFrameReferenceId});

  AutotrackingReviewConstituent guarded = terminal;
  guarded.privacyProtected = true;
  EXPECT_EQ(runTask(controller_->readRepresentativeFrame(guarded, false)).status, Status::privacyMasked);
  EXPECT_EQ(runTask(controller_->readRepresentativeFrame(chat, false)).status, Status::unavailable)
      << "no frame was captured for the chat";
  EXPECT_EQ(frameQueries_.size(), 1u) << "neither reached the frame query";

  // The evidence changes while the frame is read: the late image is not shown.
  duringFrameQuery_ = [this] { service_->notifyAcceptedEpochSourceChanged(); };
  EXPECT_EQ(runTask(controller_->readRepresentativeFrame(terminal, false)).status, Status::privacyMasked);
  EXPECT_EQ(frameQueries_.size(), 2u);
  EXPECT_EQ(runTask(controller_->readRepresentativeFrame(terminal, false)).status, Status::privacyMasked)
      << "the spans on screen are older than the evidence";
  EXPECT_EQ(frameQueries_.size(), 2u);
  ASSERT_TRUE(load());

  // Another profile takes over while the frame is read.
  duringFrameQuery_ = [this] {
    auto ui = std::make_shared<autotracking::AutotrackingUiState>(*runtime_.value());
    ui->profileId = "p2";
    runtime_.setValue(ui);
  };
  EXPECT_EQ(runTask(controller_->readRepresentativeFrame(terminal, false)).status, Status::privacyMasked);
  EXPECT_EQ(runTask(controller_->readRepresentativeFrame(terminal, false)).status, Status::privacyMasked);
  EXPECT_EQ(frameQueries_.size(), 3u);
}

}  // namespace
}  // namespace qv
