// The review service's structure edits over the review fixture's day in a
// temporary profile: the real engine records the corrections in the
// profile's corrections database, the review store is the profile's real
// file and Epochs live in a real entry database (keys in the Secret Service
// of the private bus).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/bloc/testing/epoch_correction_world.h"
#include "quillvane/services/autotracking/autotracking_coordinator_review_test_support.h"
#include "quillvane/services/autotracking/autotracking_review_mapping.h"
#include "quillvane/services/autotracking/autotracking_review_service.h"
#include "quillvane/services/autotracking/autotracking_suggestion_structure.h"
#include "quillvane/services/autotracking/coordinator_autotracking_review_source.h"
#include "quillvane_autotracking/review_edit_test_support.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using namespace std::chrono_literals;
using edit_test::correctionLines;
using edit_test::utc;

const Instant kDayStart = utc("2026-01-01T00:00:00Z");
const Instant kAsOf = utc("2026-01-01T13:00:00Z");
AutotrackingDayWindow day() { return AutotrackingDayWindow(kDayStart, kDayStart + 24h); }

class ReviewStructureEdits : public ::qv::test::EpochCorrectionWorld {
 protected:
  void SetUp() override {
    EpochCorrectionWorld::SetUp();
    engine_.importFixture("p1");
    runTask(engine_.coordinator->switchProfile("p1", engine_.profileDir("p1")));
    makeStore();
    gateway_ = std::make_shared<EpochsBlocAutotrackingEpochGateway>(store_);
    reviewStore_ = std::make_shared<SqliteAutotrackingReviewStore>(
        SqliteAutotrackingReviewStore::databasePathFor(engine_.profileDir("p1")));
    source_ = std::make_shared<CoordinatorAutotrackingReviewSource>(engine_.coordinator);
    service_ = AutotrackingReviewService::create(policy_, gateway_, "p1", source_, reviewStore_);
  }
  void TearDown() override {
    if (service_) service_->dispose();
    if (reviewStore_) reviewStore_->close();
    EpochCorrectionWorld::TearDown();
  }

  AutotrackingReviewState load() { return runTask(service_->loadDay(kAsOf, day())); }
  const AutotrackingReviewSpan& shown(const char* start) const {
    for (const AutotrackingReviewSpan& span : service_->state().value().suggestions) {
      if (span.start == utc(start)) return span;
    }
    throw std::runtime_error(std::string("nothing shown at ") + start);
  }
  std::vector<std::string> corrections() {
    auto store = tracking::CorrectionStore::file(engine_.storage("p1").corrections());
    std::vector<std::string> lines = correctionLines(store->replayCorrections());
    store->close();
    return lines;
  }
  // What the call throws, or "" when it succeeds.
  template <class T>
  std::string refusalOf(Task<T> task) {
    try {
      runTask(std::move(task));
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }
  AutotrackingReviewUndoAction split(const std::string& id, Instant at) {
    AutotrackingReviewUndoAction undo;
    runTask(service_->splitSuggestion(id, at, [&undo](AutotrackingReviewUndoAction action) { undo = action; }));
    return undo;
  }

  AutotrackingReviewUndoAction merge(std::vector<std::string> ids, bool confirmed = false) {
    AutotrackingReviewUndoAction undo;
    runTask(service_->mergeSuggestions(std::move(ids), confirmed,
                                       [&undo](AutotrackingReviewUndoAction action) { undo = action; }));
    return undo;
  }
  std::string mergeRefusal(std::vector<std::string> ids, bool confirmed = false) {
    return refusalOf(service_->mergeSuggestions(std::move(ids), confirmed, [](AutotrackingReviewUndoAction) {}));
  }
  std::string splitRefusal(const std::string& id, Instant at) {
    return refusalOf(service_->splitSuggestion(id, at, [](AutotrackingReviewUndoAction) {}));
  }
  // The shown suggestion's decision as a saved mapping would store it: owned
  // by its piece of the source, so that the next load shows it again.
  AutotrackingStoredSuggestion storedFrom(const AutotrackingReviewSpan& span) {
    const auto& sources = service_->currentSourceSuggestions();
    const auto piece = std::find_if(sources.begin(), sources.end(), [&](const auto& s) {
      return s.sourceSessionId == span.sourceSessionId && s.startAt == span.start;
    });
    if (piece == sources.end()) throw std::runtime_error("no source piece for " + span.id);
    const AutotrackingReviewMapping mapping("p1", source_->reviewInterpretation());
    AutotrackingStoredSuggestion::Fields fields;
    fields.sourceSessionId = piece->sourceSessionId;
    fields.sourceStartAt = piece->startAt;
    fields.sourceEndAt = piece->endAt;
    fields.localProvenance = piece->localProvenance;
    fields.sourceCoverage = piece->capturedCoverage;
    fields.boundaries = piece->boundaries;
    fields.constituents = piece->constituents;
    fields.confidence = piece->confidence;
    fields.isRunning = piece->isRunning;
    fields.reviewInterpretation = mapping.reviewInterpretation();
    fields.reviewOwnershipKey = mapping.projectionOwnershipKey(*piece, {}, false, std::nullopt);
    fields.pending = span.pending;
    fields.mappingSaved = true;
    return AutotrackingStoredSuggestion(std::move(fields));
  }
  // Saves the shown suggestion with these nudges.
  void nudge(const AutotrackingReviewSpan& span, Duration start, Duration end) {
    reviewStore_->putDecision(span.id,
                              storedFrom(span).copyWith({.pending = span.pending.copyWith(std::nullopt, start, end)}));
  }
  std::vector<AutotrackingContributionOperation> operations() {
    return reviewStore_->readContributionOperationsInWindow(kDayStart, kDayStart + 24h);
  }
  void createEpoch(const std::string& id, Instant start, Instant end, bool running = false) {
    AutotrackingEpochDraft draft;
    draft.epochId = id;
    draft.start = start;
    draft.end = end;
    draft.title = "Planning";
    draft.body = "";
    draft.isRunning = running;
    runTask(gateway_->createEpoch(draft, [] { return true; }));
  }
  static std::vector<std::string> ranges(const AutotrackingReviewState& state) {
    std::vector<std::string> shown;
    for (const AutotrackingReviewSpan& span : state.suggestions) {
      shown.push_back(formatIso8601Utc(span.start).substr(11, 5) + "-" + formatIso8601Utc(span.end).substr(11, 5));
    }
    return shown;
  }

  test::EngineCoordinatorFixture engine_;
  ValueNotifier<std::shared_ptr<const AutotrackingPrivacyPolicy>> policy_{
      std::make_shared<const AutotrackingPrivacyPolicy>()};
  std::shared_ptr<EpochsBlocAutotrackingEpochGateway> gateway_;
  std::shared_ptr<SqliteAutotrackingReviewStore> reviewStore_;
  std::shared_ptr<CoordinatorAutotrackingReviewSource> source_;
  std::shared_ptr<AutotrackingReviewService> service_;
};

// The fixture's day: A 09:00-10:00 (boundaries 09:10 to 09:40), B 10:00-10:20,
// C 10:30-10:50, D 11:00-13:00 (running while capture is on).
const char* const kA = "2026-01-01T09:00:00Z";
const char* const kB = "2026-01-01T10:00:00Z";
const char* const kC = "2026-01-01T10:30:00Z";
const char* const kD = "2026-01-01T11:00:00Z";

TEST_F(ReviewStructureEdits, ASplitShowsTwoSuggestionsWithStableIdsUntilItsUndo) {
  load();
  const std::vector<std::string> before = corrections();
  const std::string a = shown(kA).id;
  AutotrackingReviewUndoAction undo = split(a, utc("2026-01-01T09:20:00Z"));
  ASSERT_TRUE(undo);
  ASSERT_EQ(operations().size(), 1u);
  EXPECT_EQ(operations()[0].kind, AutotrackingContributionOperationKind::split);
  EXPECT_EQ(operations()[0].sourceSuggestionIds, std::vector<std::string>{a});

  const AutotrackingReviewState once = load();
  EXPECT_EQ(ranges(once), (std::vector<std::string>{"09:00-09:20", "09:20-10:00", "10:00-10:20", "10:30-10:50",
                                                    "11:00-13:00"}));
  const AutotrackingReviewState again = load();
  std::vector<std::string> ids, idsAgain;
  for (const auto& span : once.suggestions) ids.push_back(span.id);
  for (const auto& span : again.suggestions) idsAgain.push_back(span.id);
  EXPECT_EQ(ids, idsAgain);

  runTask(undo());
  EXPECT_EQ(corrections(), before);
  EXPECT_TRUE(operations().empty());
  EXPECT_EQ(ranges(load()), (std::vector<std::string>{"09:00-10:00", "10:00-10:20", "10:30-10:50", "11:00-13:00"}));
}

TEST_F(ReviewStructureEdits, ASplitUndoneAfterItsOperationWentStillRestoresTheEngine) {
  load();
  const std::vector<std::string> before = corrections();
  AutotrackingReviewUndoAction undo = split(shown(kA).id, utc("2026-01-01T09:20:00Z"));
  reviewStore_->deleteContributionOperation(operations().at(0).operationId);
  runTask(undo());
  EXPECT_EQ(corrections(), before);
}

TEST_F(ReviewStructureEdits, ASplitIsRefusedOffTheCapturedBoundariesAndOutsideTheFrame) {
  load();
  const std::vector<std::string> before = corrections();
  const std::string a = shown(kA).id;
  EXPECT_EQ(splitRefusal(a, utc("2026-01-01T09:15:00Z")), "Split must use a captured object boundary.");
  // Boundaries of the session that are the frame's own ends.
  nudge(shown(kA), 0us, 0us);
  AutotrackingStoredSuggestion stored = *reviewStore_->readDecisions({a}).find(a);
  std::vector<Instant> boundaries = stored.boundaries();
  boundaries.push_back(utc(kA));
  boundaries.push_back(utc(kB));
  reviewStore_->putDecision(a, stored.copyWith({.boundaries = boundaries}));
  for (const char* edge : {kA, kB}) {
    EXPECT_EQ(splitRefusal(a, utc(edge)), "Split must be inside the selected structural piece.") << edge;
  }
  EXPECT_EQ(splitRefusal("no-such-suggestion", utc("2026-01-01T09:20:00Z")), "Pending suggestion not found.");
  EXPECT_EQ(corrections(), before);
  EXPECT_TRUE(operations().empty());
}

TEST_F(ReviewStructureEdits, ABoundaryOneMicrosecondIntoTheFrameIsPassedOnToTheEngine) {
  load();
  const std::string a = shown(kA).id;
  nudge(shown(kA), 0us, 0us);
  const AutotrackingStoredSuggestion stored = *reviewStore_->readDecisions({a}).find(a);
  std::vector<Instant> boundaries = stored.boundaries();
  boundaries.push_back(utc(kA) + 1us);
  reviewStore_->putDecision(a, stored.copyWith({.boundaries = boundaries}));
  // No minimum length here: the engine is the one to refuse it.
  EXPECT_EQ(splitRefusal(a, utc(kA) + 1us), "The selected boundary is not a correctable session boundary.");
  EXPECT_TRUE(operations().empty());
}

TEST_F(ReviewStructureEdits, ARunningSuggestionSplitsButCannotMerge) {
  runTask(engine_.coordinator->setCaptureEnabled(true));
  load();
  ASSERT_TRUE(shown(kD).isRunning);
  EXPECT_EQ(mergeRefusal({shown(kC).id, shown(kD).id}, true), "The suggestion is stale. Refresh and try again.");
  AutotrackingReviewUndoAction undo = split(shown(kD).id, utc("2026-01-01T12:00:00Z"));
  EXPECT_TRUE(undo);
  EXPECT_EQ(operations().size(), 1u);
}

TEST_F(ReviewStructureEdits, TouchingSuggestionsMergeUnderOneOperationIdAndUndo) {
  load();
  const std::vector<std::string> before = corrections();
  const std::string a = shown(kA).id;
  const std::string b = shown(kB).id;
  AutotrackingReviewUndoAction undo = merge({a, b});
  ASSERT_EQ(operations().size(), 1u);
  const std::string expectedId = autotrackingMergeCorrectionId("p1", a + "_" + b, utc(kB));
  EXPECT_EQ(operations()[0].operationId, expectedId);
  EXPECT_EQ(operations()[0].kind, AutotrackingContributionOperationKind::merge);
  EXPECT_EQ(ranges(load()), (std::vector<std::string>{"09:00-10:20", "10:30-10:50", "11:00-13:00"}));

  runTask(undo());
  EXPECT_EQ(corrections(), before);
  EXPECT_TRUE(operations().empty());
  load();
  merge({shown(kA).id, shown(kB).id});
  EXPECT_EQ(operations().at(0).operationId, expectedId) << "the same run names the same operation";
}

TEST_F(ReviewStructureEdits, AMergeUndoIsRefusedOnceAnEpochCoversTheRange) {
  load();
  AutotrackingReviewUndoAction undo = merge({shown(kA).id, shown(kB).id});
  const std::vector<std::string> merged = corrections();
  createEpoch("e1", utc("2026-01-01T09:30:00Z"), utc("2026-01-01T09:50:00Z"));
  EXPECT_EQ(refusalOf(undo()), "An Epoch now occupies the merged suggestion. Undo its change first.");
  EXPECT_EQ(corrections(), merged);
  EXPECT_EQ(operations().size(), 1u);
}

TEST_F(ReviewStructureEdits, MergeRefusalsNameTheirReason) {
  load();
  const std::string a = shown(kA).id;
  const std::string b = shown(kB).id;
  const std::string c = shown(kC).id;
  const std::vector<std::string> before = corrections();
  struct Case {
    std::vector<std::string> ids;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {{a}, "At least two distinct pending suggestions are required."},
      {{a, a}, "At least two distinct pending suggestions are required."},
      {{b, a}, "Only a contiguous chronological suggestion run can merge."},
      {{a, c}, "Only a contiguous chronological suggestion run can merge."},
      {{a, "e1"}, "Every selected pending suggestion is required."},
  };
  for (const Case& c : cases) EXPECT_EQ(mergeRefusal(c.ids), c.refusal) << c.ids.size();
  EXPECT_EQ(corrections(), before);
}

TEST_F(ReviewStructureEdits, OverlappingMappedEndsAreRefusedThoughTheFramesTouch) {
  load();
  nudge(shown(kA), 0us, 1min);
  EXPECT_EQ(mergeRefusal({shown(kA).id, shown(kB).id}),
            "Overlapping suggestions must be adjusted or dismissed, not merged.");
}

TEST_F(ReviewStructureEdits, AnEpochBetweenTheMembersIsRefused) {
  createEpoch("e1", utc("2026-01-01T10:20:00Z"), utc("2026-01-01T10:30:00Z"));
  load();
  EXPECT_EQ(mergeRefusal({shown(kB).id, shown(kC).id}, true),
            "Authoritative Epochs cannot be included in a suggestion merge.");
  EXPECT_EQ(mergeRefusal({shown(kB).id, "e1"}), "Every selected pending suggestion is required.");
}

TEST_F(ReviewStructureEdits, UncoveredTimeAboveFiveMinutesNeedsConfirmation) {
  // A and B touch; A's end nudge opens the gap.
  struct Case {
    Duration gap;
    bool confirmed;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {300s, false, ""},
      {300s + 1us, false, "Merging across 5 minutes of uncovered time requires explicit confirmation."},
      {359s, false, "Merging across 5 minutes of uncovered time requires explicit confirmation."},
      {600s, false, "Merging across 10 minutes of uncovered time requires explicit confirmation."},
      {600s, true, ""},
  };
  for (const Case& c : cases) {
    load();
    const std::vector<std::string> before = corrections();
    nudge(shown(kA), 0us, -c.gap);
    AutotrackingReviewUndoAction undo;
    const std::string refusal = refusalOf(service_->mergeSuggestions(
        {shown(kA).id, shown(kB).id}, c.confirmed, [&undo](AutotrackingReviewUndoAction action) { undo = action; }));
    EXPECT_EQ(refusal, c.refusal) << c.gap.count();
    EXPECT_EQ(corrections() != before, refusal.empty()) << c.gap.count();
    if (undo) runTask(undo());
    EXPECT_EQ(corrections(), before);
  }
}

TEST_F(ReviewStructureEdits, TheGapsOfAllNeighboursAddUp) {
  load();
  nudge(shown(kB), 0us, 400s);  // 200 s to C
  nudge(shown(kC), 0us, 450s);  // 150 s to D
  EXPECT_EQ(mergeRefusal({shown(kB).id, shown(kC).id, shown(kD).id}),
            "Merging across 5 minutes of uncovered time requires explicit confirmation.");
}

}  // namespace
}  // namespace qv::autotracking
