// Accepting, splitting and adjusting from the day timeline, over the real
// review service, review store and Epoch store (keys in the private bus's
// Secret Service) with a scripted review source.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/ids/uuid.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller_test_support.h"
#include "quillvane/services/autotracking/capture/coordinator_review_test_support.h"
#include "quillvane/services/autotracking/review/coordinator_review_source.h"

namespace qv::timeline_test {
namespace {

using namespace std::chrono_literals;
using autotracking::AutotrackingPrivacyAction;
using autotracking::AutotrackingPrivacyPolicy;
using autotracking::AutotrackingPrivacyRule;
using autotracking::AutotrackingPrivacyTarget;
using ProductionDayTimelineControllerEditingKind = ProductionTimelineSpanKind;
using Peer = ProductionDayTimelineControllerTestPeer;

const char* const kOutsideDay = "The selected time must remain inside the selected day.";

class TimelineEditingWorld : public TimelineWorld {
 protected:
  // Opens with these drafts loaded.
  void openWith(std::vector<autotracking::AutotrackingSanitizedSuggestion> drafts) {
    open();
    source_->drafts = std::move(drafts);
    ASSERT_TRUE(load());
  }
  bool accept(const ProductionTimelineSpan& span, Instant start, Instant end, std::string title = "Writing",
              std::optional<std::string> project = std::nullopt) {
    return runTask(controller_->acceptSelected(span.id, start, end, std::move(title), std::nullopt, std::move(project),
                                               std::nullopt, std::nullopt));
  }
  std::vector<std::pair<Instant, Instant>> ranges(ProductionDayTimelineControllerEditingKind kind) const {
    std::vector<std::pair<Instant, Instant>> found;
    for (const auto& span : controller_->loadedSpans()) {
      if (span.kind == kind) found.emplace_back(span.start, span.end);
    }
    return found;
  }
  std::vector<std::string> ids(const std::vector<ProductionTimelineSpan>& spans) const {
    std::vector<std::string> found;
    for (const auto& span : spans) found.push_back(span.id);
    return found;
  }
  void selectPair(const std::string& a, const std::string& b) {
    controller_->selectSingle(a);
    controller_->toggleSelection(b);
  }
  std::optional<TimelineUndoCallback> confirmBoundary() { return runTask(controller_->confirmBoundaryPreview()); }
  void editTitleElsewhere(const std::string& epochId, const std::string& title) {
    std::optional<EpochEntity> stored = runTask(store_->epochByIdIncludingDeleted(epochId));
    ASSERT_TRUE(stored);
    EpochEntity edited = *stored;
    edited.title = title;
    runTask(store_->epochBlocUpdateEpoch(edited));
  }
};

class TimelineEditing : public TimelineEditingWorld {
 protected:
  void TearDown() override {
    TimelineEditingWorld::TearDown();
    engine_.reset();
  }
  // The review fixture's day (2026-01-01, UTC) through the real engine, which
  // records the structure edits in the profile's corrections.
  void openOverTheEngine() {
    engine_ = std::make_unique<autotracking::test::EngineCoordinatorFixture>();
    engine_->importFixture("p1");
    runTask(engine_->coordinator->switchProfile("p1", engine_->profileDir("p1")));
    clock_.set(parseIso8601("2026-01-01T13:00:00.000Z"));
    open(std::make_shared<autotracking::CoordinatorAutotrackingReviewSource>(engine_->coordinator), "p1",
         engine_->profileDir("p1"));
    ASSERT_TRUE(load());
  }
  std::unique_ptr<autotracking::test::EngineCoordinatorFixture> engine_;
};
class TimelinePreviews : public TimelineEditingWorld {};

// --- Acceptance

TEST_F(TimelineEditing, ARangeOnTheWindowsEdgesIsAcceptedAndOneMicrosecondOutIsRefused) {
  openWith({draft("a", "s1", at(9), at(10))});
  const ProductionTimelineSpan span = spanAt(at(9));
  const Instant dayEnd = kDay + 24h;
  struct Row {
    Instant start;
    Instant end;
  };
  for (const Row& row : {Row{kDay - 1us, dayEnd}, Row{kDay, dayEnd + 1us}}) {
    EXPECT_FALSE(accept(span, row.start, row.end));
    EXPECT_EQ(controller_->message(), kOutsideDay);
  }
  EXPECT_TRUE(ranges(ProductionDayTimelineControllerEditingKind::epoch).empty()) << "a refusal writes nothing";

  EXPECT_TRUE(accept(span, kDay, dayEnd));
  EXPECT_EQ(ranges(ProductionDayTimelineControllerEditingKind::epoch), (std::vector<std::pair<Instant, Instant>>{{kDay, dayEnd}}));
  EXPECT_EQ(controller_->latestUndoLabel(), "Accept suggestion");
}

TEST_F(TimelineEditing, ARangeTouchingAnEpochIsAcceptedAndOneOverlappingItIsRefused) {
  add(test::correctionEpoch("e1", at(10), at(11), "Meeting"));
  openWith({draft("a", "s1", at(9), at(9, 50)), draft("b", "s2", at(11, 10), at(11, 50))});
  EXPECT_FALSE(accept(spanAt(at(11, 10)), at(11) - 1us, at(11, 50)));
  EXPECT_EQ(controller_->message(), "A suggestion cannot overlap an authoritative Epoch.");
  EXPECT_FALSE(accept(spanAt(at(9)), at(9), at(10) + 1us));
  EXPECT_EQ(ranges(ProductionDayTimelineControllerEditingKind::epoch).size(), 1u);

  EXPECT_TRUE(accept(spanAt(at(9)), at(9), at(10)));
  EXPECT_EQ(ranges(ProductionDayTimelineControllerEditingKind::epoch),
            (std::vector<std::pair<Instant, Instant>>{{at(9), at(10)}, {at(10), at(11)}}));
}

TEST_F(TimelineEditing, ABlankTitleIsRefusedAndABlankProjectIsStoredAsAbsent) {
  openWith({draft("a", "s1", at(9), at(10))});
  const ProductionTimelineSpan span = spanAt(at(9));
  EXPECT_FALSE(accept(span, at(9), at(10), " \t "));
  EXPECT_EQ(controller_->message(), "An entry requires a title.");
  EXPECT_FALSE(accept(span, at(10), at(10)));
  EXPECT_EQ(controller_->message(), "The selected time must have a positive duration.");

  EXPECT_TRUE(accept(span, at(9), at(10), "  Report  ", std::string("   ")));
  const auto decisions = reviewStore_->readDecisions({span.id});
  const auto* decision = decisions.find(span.id);
  ASSERT_NE(decision, nullptr);
  EXPECT_EQ(decision->pending().title, "Report");
  EXPECT_EQ(decision->pending().project, std::nullopt);
}

TEST_F(TimelineEditing, AnExtendedEndAbsorbsTheNextSuggestionAndTheOneStartingWhereItEnds) {
  openWith({draft("a", "s1", at(9), at(9, 30)), draft("b", "s2", at(9, 40), at(9, 50)),
            draft("c", "s3", at(9, 50), at(10, 10)), draft("d", "s4", at(10, 30), at(10, 40))});
  const ProductionTimelineSpan a = spanAt(at(9));
  const auto candidates = controller_->subsumptionCandidates(true, false, at(9, 45), at(9), a);
  EXPECT_EQ(ids(candidates), (std::vector<std::string>{spanAt(at(9, 40)).id, spanAt(at(9, 50)).id}));

  EXPECT_TRUE(accept(a, at(9), at(9, 45)));
  EXPECT_EQ(ranges(ProductionDayTimelineControllerEditingKind::suggestion), (std::vector<std::pair<Instant, Instant>>{{at(10, 30), at(10, 40)}}));
  EXPECT_EQ(ranges(ProductionDayTimelineControllerEditingKind::epoch), (std::vector<std::pair<Instant, Instant>>{{at(9), at(10, 10)}}))
      << "the Epoch covers what it absorbed";
}

TEST_F(TimelineEditing, AnExtendedStartNeverAbsorbsASuggestionAfterTheSpan) {
  openWith({draft("x", "s0", at(8, 40), at(8, 55)), draft("a", "s1", at(9), at(9, 30)),
            draft("b", "s2", at(9, 30), at(9, 50))});
  const ProductionTimelineSpan a = spanAt(at(9));
  EXPECT_EQ(ids(controller_->subsumptionCandidates(false, true, at(9, 30), at(8, 50), a)),
            (std::vector<std::string>{spanAt(at(8, 40)).id}));
  EXPECT_TRUE(controller_->subsumptionCandidates(false, false, at(9, 40), at(8, 50), a).empty());

  EXPECT_TRUE(accept(a, at(8, 50), at(9, 30)));
  EXPECT_EQ(ranges(ProductionDayTimelineControllerEditingKind::suggestion), (std::vector<std::pair<Instant, Instant>>{{at(9, 30), at(9, 50)}}));
}

TEST_F(TimelineEditing, EnterAcceptsWithTheInspectorDraftAndUndoBringsTheSuggestionBackSelected) {
  openWith({draft("a", "s1", at(9), at(10))});
  const ProductionTimelineSpan span = spanAt(at(9));
  controller_->selectSingle(span.id);
  ProductionTimelineInspectorDraft draft{span.id, at(9, 10), at(10), "Review", std::nullopt, "", std::nullopt,
                                         std::nullopt, {ProductionTimelineInspectorField::title}};
  controller_->setInspectorDraft(draft);

  EXPECT_TRUE(runTask(controller_->acceptSelectedSuggestion()));
  ASSERT_EQ(ranges(ProductionDayTimelineControllerEditingKind::epoch), (std::vector<std::pair<Instant, Instant>>{{at(9, 10), at(10)}}));
  const ProductionTimelineSpan epoch = spanAt(at(9, 10), ProductionDayTimelineControllerEditingKind::epoch);
  EXPECT_EQ(epoch.title, "Review");
  EXPECT_EQ(epoch.id, autotracking::autotrackingAcceptedEpochId("profile-1", span.id));
  EXPECT_EQ(controller_->selectedIds(), std::vector<std::string>{epoch.id});
  // As the inspector does when its span goes away.
  controller_->clearInspectorDraft(span.id);

  runTask(controller_->undoLatest());
  EXPECT_TRUE(ranges(ProductionDayTimelineControllerEditingKind::epoch).empty());
  EXPECT_EQ(controller_->selectedIds(), std::vector<std::string>{span.id});
}

TEST_F(TimelineEditing, ASplitOffEveryBoundaryWritesNothing) {
  auto piece = draft("a", "s1", at(9), at(11), {part("c1", at(9), at(10)), part("c2", at(10), at(11))});
  piece.boundaries = {at(10)};
  openWith({piece});
  const ProductionTimelineSpan span = spanAt(at(9));
  ASSERT_EQ(span.boundaries, std::vector<Instant>{at(10)});
  controller_->selectSingle(span.id);
  Peer::armSplitExactly(*controller_, at(10, 1));
  runTask(controller_->confirmSplit());
  EXPECT_EQ(controller_->message(), std::nullopt) << "the source's split was never reached";
  EXPECT_EQ(ranges(ProductionDayTimelineControllerEditingKind::suggestion), (std::vector<std::pair<Instant, Instant>>{{at(9), at(11)}}));
  EXPECT_FALSE(controller_->canUndo());
}

TEST_F(TimelineEditing, ASuggestionSplitAtACapturedBoundaryShowsTwoSuggestionsAndItsUndoOne) {
  ASSERT_NO_FATAL_FAILURE(openOverTheEngine());
  const auto utc = [](const char* text) { return parseIso8601(text); };
  const Instant nine = utc("2026-01-01T09:00:00.000Z");
  const Instant boundary = utc("2026-01-01T09:20:00.000Z");
  const Instant ten = utc("2026-01-01T10:00:00.000Z");
  const std::vector<std::pair<Instant, Instant>> whole = ranges(ProductionDayTimelineControllerEditingKind::suggestion);
  ASSERT_NE(std::find(whole.begin(), whole.end(), std::pair{nine, ten}), whole.end());
  const ProductionTimelineSpan span = spanAt(nine);
  ASSERT_NE(std::find(span.boundaries.begin(), span.boundaries.end(), boundary), span.boundaries.end());

  controller_->selectSingle(span.id);
  ASSERT_TRUE(controller_->enterSplitMode());
  controller_->armSplitAt(boundary + 2min);
  ASSERT_EQ(controller_->armedSplitAt(), boundary) << "the click snaps to the captured boundary";
  runTask(controller_->confirmSplit());
  ASSERT_EQ(controller_->message(), std::nullopt);
  std::vector<std::pair<Instant, Instant>> split = whole;
  split.erase(std::find(split.begin(), split.end(), std::pair{nine, ten}));
  split.insert(split.begin(), {{nine, boundary}, {boundary, ten}});
  std::sort(split.begin(), split.end());
  EXPECT_EQ(ranges(ProductionDayTimelineControllerEditingKind::suggestion), split);
  const ProductionTimelineSpan later = spanAt(boundary);
  EXPECT_EQ(controller_->selectedIds(), std::vector<std::string>{later.id}) << "the later part is selected";
  EXPECT_EQ(controller_->latestUndoLabel(), "Split suggestion");
  EXPECT_EQ(controller_->splitMode(), false);

  runTask(controller_->undoLatest());
  EXPECT_EQ(controller_->message(), std::nullopt);
  EXPECT_EQ(ranges(ProductionDayTimelineControllerEditingKind::suggestion), whole) << "the undo shows the suggestion whole again";
  EXPECT_EQ(controller_->selectedIds(), std::vector<std::string>{spanAt(nine).id});
  EXPECT_FALSE(controller_->canUndo());
}

TEST_F(TimelineEditing, AnEpochSplitSelectsTheLaterPartAndItsUndoRestoresOneEpochSelected) {
  add(test::correctionEpoch("e1", at(9), at(10), "Client@Review"));
  openWith({});
  controller_->selectSingle("e1");
  ASSERT_TRUE(controller_->enterSplitMode());
  controller_->armSplitAt(at(9, 30));
  ASSERT_EQ(controller_->armedSplitAt(), at(9, 30));
  const auto preview = controller_->pendingPreview();
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->kind, ProductionTimelinePendingMutationKind::split);
  EXPECT_EQ(preview->spans, (std::vector<ProductionTimelinePendingSpan>{{at(9), at(9, 30)}, {at(9, 30), at(10)}}));

  runTask(controller_->confirmSplit());
  ASSERT_EQ(ranges(ProductionDayTimelineControllerEditingKind::epoch),
            (std::vector<std::pair<Instant, Instant>>{{at(9), at(9, 30)}, {at(9, 30), at(10)}}));
  const ProductionTimelineSpan later = spanAt(at(9, 30), ProductionDayTimelineControllerEditingKind::epoch);
  EXPECT_TRUE(isUuidV4(later.id));
  EXPECT_EQ(later.title, "Client@Review");
  EXPECT_EQ(spanAt(at(9), ProductionDayTimelineControllerEditingKind::epoch).id, "e1");
  EXPECT_EQ(controller_->selectedIds(), std::vector<std::string>{later.id});
  EXPECT_EQ(controller_->latestUndoLabel(), "Split Epoch");

  runTask(controller_->undoLatest());
  EXPECT_EQ(ranges(ProductionDayTimelineControllerEditingKind::epoch), (std::vector<std::pair<Instant, Instant>>{{at(9), at(10)}}));
  EXPECT_EQ(controller_->selectedIds(), std::vector<std::string>{"e1"});
}

// --- Previews and nudges

TEST_F(TimelinePreviews, ASuggestionDraggedThroughAnEpochIsRefusedAndWritesNothing) {
  add(test::correctionEpoch("e1", at(9, 40), at(10), "Meeting"));
  openWith({draft("a", "s1", at(9), at(9, 30))});
  const ProductionTimelineSpan span = spanAt(at(9));
  controller_->selectSingle(span.id);
  controller_->previewBoundaryRange(span.id, at(9, 50), at(9));
  const auto preview = controller_->pendingPreview();
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->kind, ProductionTimelinePendingMutationKind::boundary);
  EXPECT_FALSE(preview->valid);
  EXPECT_EQ(preview->message, "A suggestion cannot expand through an authoritative Epoch.");

  EXPECT_EQ(confirmBoundary(), std::nullopt);
  EXPECT_EQ(controller_->message(), "A suggestion cannot expand through an authoritative Epoch.");
  EXPECT_EQ(ranges(ProductionDayTimelineControllerEditingKind::suggestion), (std::vector<std::pair<Instant, Instant>>{{at(9), at(9, 30)}}));
  EXPECT_FALSE(controller_->canUndo());
}

TEST_F(TimelinePreviews, GrowingAnEpochOverSuggestionsNamesHowManyItAbsorbed) {
  struct Row {
    const char* name;
    Instant newEnd;
    Instant widenedEnd;
    const char* notice;
    std::size_t left;
  };
  const std::vector<Row> rows = {
      {"two", at(9, 42), at(9, 45), "2 captured suggestions absorbed into the Epoch.", 0},
      {"one", at(9, 37), at(9, 40), "1 captured suggestion absorbed into the Epoch.", 1},
      {"none", at(9, 33), at(9, 33), "Epoch boundary adjusted.", 2},
  };
  add(test::correctionEpoch("e1", at(9), at(9, 30), "Client@Review"));
  openWith({draft("b", "s2", at(9, 35), at(9, 40)), draft("c", "s3", at(9, 41), at(9, 45))});
  for (const Row& row : rows) {
    controller_->selectSingle("e1");
    controller_->previewBoundaryRange("e1", row.newEnd, at(9));
    const auto preview = controller_->pendingPreview();
    ASSERT_TRUE(preview) << row.name;
    EXPECT_TRUE(preview->valid) << row.name << ": " << preview->message.value_or("");
    EXPECT_EQ(preview->spans, (std::vector<ProductionTimelinePendingSpan>{{at(9), row.widenedEnd}})) << row.name;

    const std::optional<TimelineUndoCallback> undo = confirmBoundary();
    ASSERT_TRUE(undo) << row.name << ": " << controller_->message().value_or("");
    EXPECT_EQ(controller_->selectionNotice(), row.notice) << row.name;
    EXPECT_EQ(controller_->latestUndoLabel(), "Adjust Epoch boundary") << row.name;
    EXPECT_EQ(ranges(ProductionDayTimelineControllerEditingKind::epoch), (std::vector<std::pair<Instant, Instant>>{{at(9), row.widenedEnd}})) << row.name;
    EXPECT_EQ(ranges(ProductionDayTimelineControllerEditingKind::suggestion).size(), row.left) << row.name;
    EXPECT_EQ(controller_->boundaryAdjustment(), std::nullopt) << row.name;

    runTask((*undo)());
    EXPECT_EQ(ranges(ProductionDayTimelineControllerEditingKind::epoch), (std::vector<std::pair<Instant, Instant>>{{at(9), at(9, 30)}})) << row.name;
    EXPECT_EQ(ranges(ProductionDayTimelineControllerEditingKind::suggestion).size(), 2u) << row.name;
  }
}

TEST_F(TimelinePreviews, AMovePartlyCoveringASuggestionIsRefusedAndResizingTheEdgeIsNot) {
  add(test::correctionEpoch("e1", at(9), at(9, 30), "Client@Review"));
  openWith({draft("b", "s2", at(9, 40), at(10))});
  controller_->selectSingle("e1");
  controller_->previewBoundaryRange("e1", at(9, 45), at(9, 15));
  auto preview = controller_->pendingPreview();
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->message, "Move the entry without partially covering a suggestion, or resize an edge instead.");

  controller_->previewBoundaryRange("e1", at(9, 45), at(9));
  preview = controller_->pendingPreview();
  ASSERT_TRUE(preview);
  EXPECT_TRUE(preview->valid);
  EXPECT_EQ(preview->spans, (std::vector<ProductionTimelinePendingSpan>{{at(9), at(10)}}));
}

TEST_F(TimelinePreviews, TheRippleMovesATouchingPriorEpochInOneReplacementWhenItStaysLongEnough) {
  struct Row {
    const char* name;
    Duration priorLength;
    bool ripple;
    std::optional<std::string> message;
  };
  const std::vector<Row> rows = {
      {"a 12-minute prior", 12min, true, "The ripple would make the prior Epoch shorter than 5 minutes."},
      {"without ripple", 20min, false, "The moved or resized Epoch would overlap another Epoch."},
      {"a 20-minute prior", 20min, true, std::nullopt},
  };
  open();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    // Each row on hours of its own.
    const Instant start = at(6 + 2 * static_cast<int>(i));
    const std::string prior = "prior-" + std::to_string(i);
    const std::string main = "main-" + std::to_string(i);
    add(test::correctionEpoch(prior, start - row.priorLength, start, "Client@Planning"));
    add(test::correctionEpoch(main, start, start + 30min, "Client@Review"));
    ASSERT_TRUE(load());
    controller_->selectSingle(main);
    controller_->previewBoundaryRange(main, start + 30min, start - 10min, false, row.ripple);
    const auto preview = controller_->pendingPreview();
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->message, row.message);
    if (row.message) {
      EXPECT_EQ(confirmBoundary(), std::nullopt);
      EXPECT_EQ(controller_->message(), row.message);
      continue;
    }
    const Instant priorStart = start - row.priorLength;
    EXPECT_EQ(preview->spans, (std::vector<ProductionTimelinePendingSpan>{{priorStart, start - 10min},
                                                                         {start - 10min, start + 30min}}));
    EXPECT_EQ(preview->sourceIds, (std::set<std::string>{main, prior}));
    const std::optional<TimelineUndoCallback> undo = confirmBoundary();
    ASSERT_TRUE(undo) << controller_->message().value_or("");
    EXPECT_EQ(spanAt(priorStart, ProductionDayTimelineControllerEditingKind::epoch).end, start - 10min);
    EXPECT_EQ(spanAt(start - 10min, ProductionDayTimelineControllerEditingKind::epoch).id, main);
    runTask((*undo)());
    EXPECT_EQ(spanAt(priorStart, ProductionDayTimelineControllerEditingKind::epoch).end, start) << "one undo restores both";
    EXPECT_EQ(spanAt(start, ProductionDayTimelineControllerEditingKind::epoch).end, start + 30min);
  }
}

TEST_F(TimelinePreviews, TheSharedBoundaryMovesBothEpochsAndTwoMinimalOnesCannotMove) {
  add(test::correctionEpoch("e1", at(9), at(9, 30), "Client@Planning"));
  add(test::correctionEpoch("e2", at(9, 30), at(10), "Client@Review"));
  add(test::correctionEpoch("m1", at(11), at(11, 5), "Short one"));
  add(test::correctionEpoch("m2", at(11, 5), at(11, 10), "Short two"));
  openWith({});

  selectPair("m1", "m2");
  ASSERT_TRUE(controller_->sharedBoundaryPair());
  controller_->previewSharedBoundary(at(11, 8));
  ASSERT_TRUE(controller_->boundaryAdjustment());
  EXPECT_EQ(controller_->boundaryAdjustment()->endChange, Duration{0}) << "clamped to 5 minutes inside both";
  EXPECT_EQ(confirmBoundary(), std::nullopt);
  EXPECT_EQ(controller_->boundaryAdjustment(), std::nullopt);
  EXPECT_FALSE(controller_->canUndo());

  selectPair("e1", "e2");
  controller_->previewSharedBoundary(at(9, 40));
  const auto preview = controller_->pendingPreview();
  ASSERT_TRUE(preview);
  EXPECT_TRUE(preview->valid);
  EXPECT_EQ(preview->spans, (std::vector<ProductionTimelinePendingSpan>{{at(9), at(9, 40)}, {at(9, 40), at(10)}}));
  ASSERT_TRUE(confirmBoundary()) << controller_->message().value_or("");
  EXPECT_EQ(controller_->latestUndoLabel(), "Adjust shared boundary");
  EXPECT_EQ(spanAt(at(9), ProductionDayTimelineControllerEditingKind::epoch).end, at(9, 40));
  EXPECT_EQ(spanAt(at(9, 40), ProductionDayTimelineControllerEditingKind::epoch).id, "e2");
}

TEST_F(TimelinePreviews, AnEpochEditedElsewhereDuringASharedBoundaryDragIsNoticed) {
  add(test::correctionEpoch("e1", at(9), at(9, 30), "Client@Planning"));
  add(test::correctionEpoch("e2", at(9, 30), at(10), "Client@Review"));
  openWith({});
  selectPair("e1", "e2");
  controller_->previewSharedBoundary(at(9, 40));
  editTitleElsewhere("e2", "Client@Renamed");
  ASSERT_TRUE(load());

  const auto preview = controller_->pendingPreview();
  ASSERT_TRUE(preview);
  EXPECT_FALSE(preview->valid);
  EXPECT_EQ(preview->message, "The selected entries changed. Start the boundary adjustment again.");
  EXPECT_EQ(confirmBoundary(), std::nullopt);
  EXPECT_EQ(spanAt(at(9, 30), ProductionDayTimelineControllerEditingKind::epoch).title, "Client@Renamed");
  EXPECT_EQ(spanAt(at(9), ProductionDayTimelineControllerEditingKind::epoch).end, at(9, 30));
}

TEST_F(TimelinePreviews, ACreatePreviewOverAPrivateSuggestionIsConcealed) {
  openWith({draft("a", "s1", at(9), at(10), {part("c1", at(9), at(10))}, "Payroll")});
  controller_->updateEntryPreview(controller_->prepareEntryRange(at(9), at(9, 30)), std::string("app:editor"));
  auto preview = controller_->pendingPreview();
  ASSERT_TRUE(preview);
  EXPECT_FALSE(preview->concealed);
  EXPECT_EQ(preview->visualIdentity, "app:editor");

  AutotrackingPrivacyRule redact;
  redact.id = "rule-payroll";
  redact.target = AutotrackingPrivacyTarget::windowTitle;
  redact.pattern = "Payroll";
  redact.actions = {AutotrackingPrivacyAction::redactTitle};
  redact.enabled = true;
  policy_.setValue(std::make_shared<const AutotrackingPrivacyPolicy>(AutotrackingPrivacyPolicy{{redact}, true, false}));
  preview = controller_->pendingPreview();
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->kind, ProductionTimelinePendingMutationKind::create);
  EXPECT_TRUE(preview->concealed);
  EXPECT_EQ(preview->visualIdentity, "");
  EXPECT_EQ(preview->sourceIds, std::set<std::string>{spanAt(at(9)).id});

  controller_->clearEntryPreview();
  EXPECT_EQ(controller_->pendingPreview(), std::nullopt);
}

TEST_F(TimelinePreviews, AMergePreviewKeepsTheIdentityTheSpansShareAndNoneForTwo) {
  // a and b show activities of one visual group.
  auto grouped = [](std::string id, Instant start, Instant end, std::string group) {
    AutotrackingReviewConstituent made = part(id, start, end);
    made.visualGroupId = std::move(group);
    return made;
  };
  openWith({draft("a", "s1", at(9), at(9, 30), {grouped("c1", at(9), at(9, 30), "group-report")}),
            draft("b", "s2", at(9, 30), at(10), {grouped("c2", at(9, 30), at(10), "group-report")}),
            draft("c", "s3", at(10), at(10, 30), {grouped("c3", at(10), at(10, 30), "group-news")})});
  const ProductionTimelineSpan a = spanAt(at(9));
  const ProductionTimelineSpan b = spanAt(at(9, 30));
  const ProductionTimelineSpan c = spanAt(at(10));
  ASSERT_EQ(a.visualIdentity, b.visualIdentity);
  ASSERT_NE(b.visualIdentity, c.visualIdentity);

  selectPair(a.id, b.id);
  auto preview = controller_->pendingPreview();
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->kind, ProductionTimelinePendingMutationKind::merge);
  EXPECT_EQ(preview->spans, (std::vector<ProductionTimelinePendingSpan>{{at(9), at(10)}}));
  EXPECT_EQ(preview->visualIdentity, a.visualIdentity);

  selectPair(b.id, c.id);
  preview = controller_->pendingPreview();
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->visualIdentity, "");
}

}  // namespace
}  // namespace qv::timeline_test
