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
#include "quillvane/services/autotracking/capture/coordinator_review_test_support.h"
#include "quillvane/services/autotracking/review/forwarding_review_source_test_support.h"
#include "quillvane/services/autotracking/review/review_mapping.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/autotracking/review/suggestion_structure.h"
#include "quillvane/services/autotracking/review/coordinator_review_source.h"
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

// The real source, except that screenshot evidence edits are only recorded:
// the fixture's day captured no screenshots for the engine to detach.
class EvidenceRecordingSource final : public review_test::ForwardingReviewSource {
 public:
  using ForwardingReviewSource::ForwardingReviewSource;
  Task<void> detachEvidence(std::string evidenceId, std::string sessionId) override {
    calls.push_back("detach " + evidenceId + " " + sessionId);
    co_return;
  }
  Task<void> restoreEvidence(std::string evidenceId, std::string sessionId) override {
    calls.push_back("restore " + evidenceId + " " + sessionId);
    co_return;
  }
  std::vector<std::string> calls;
};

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
    evidence_ = std::make_shared<EvidenceRecordingSource>(source_);
    service_ = AutotrackingReviewService::create(policy_, gateway_, "p1", evidence_, reviewStore_);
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
    AutotrackingEpochDraft draft = epochDraft(id, start, end);
    draft.isRunning = running;
    runTask(gateway_->createEpoch(draft, [] { return true; }));
  }
  static AutotrackingEpochDraft epochDraft(const std::string& id, Instant start, Instant end,
                                           std::string title = "Planning") {
    AutotrackingEpochDraft draft;
    draft.epochId = id;
    draft.start = start;
    draft.end = end;
    draft.title = std::move(title);
    draft.body = "";
    return draft;
  }
  AutotrackingStoredSuggestion storedDecision(const std::string& id) {
    const AutotrackingStoredSuggestionMap stored = reviewStore_->readDecisions({id});
    if (!stored.contains(id)) throw std::runtime_error("nothing stored for " + id);
    return *stored.find(id);
  }
  std::vector<std::string> curationIds() {
    std::vector<std::string> ids;
    for (const auto& curation : reviewStore_->readActivityCurationsInWindow(kDayStart, kDayStart + 24h)) {
      ids.push_back(curation.correctionId);
    }
    return ids;
  }
  std::vector<std::string> operationIds() {
    std::vector<std::string> ids;
    for (const auto& operation : operations()) ids.push_back(operation.operationId);
    return ids;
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
  std::shared_ptr<EvidenceRecordingSource> evidence_;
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


// --- Curation and Epoch mapping

TEST_F(ReviewStructureEdits, KeepingTimeAsWorkWithoutAdjacentWorkFailsAndLeavesNoCuration) {
  load();
  const AutotrackingReviewSpan c = shown(kC);
  EXPECT_EQ(refusalOf(service_->curateActivity(c.constituents.at(0).id, std::nullopt,
                                               QuillvaneAutotrackingActivityCurationOperation::countTimeOnly, c.id)),
            kNeedsAdjacentWorkMessage);
  EXPECT_TRUE(curationIds().empty());
  EXPECT_TRUE(operations().empty());
  EXPECT_EQ(service_->state().value().status, AutotrackingReviewLoadStatus::ready);
}

TEST_F(ReviewStructureEdits, OnlyExcludingWritesTheExclusionRecordAndUndoTakesBothBack) {
  using Operation = QuillvaneAutotrackingActivityCurationOperation;
  for (const Operation operation : {Operation::excludeEntirely, Operation::countAsBreak}) {
    load();
    const AutotrackingReviewSpan c = shown(kC);
    const AutotrackingActivityCurationReceipt receipt =
        runTask(service_->curateActivity(c.constituents.at(0).id, std::nullopt, operation, c.id));
    const AutotrackingStoredActivityCuration& curation = receipt.curation;
    EXPECT_TRUE(curation.correctionId.starts_with("activity-"));
    EXPECT_EQ(curation.operationId, wireIdOf(operation));
    EXPECT_EQ(curation.sessionId, c.sourceSessionId);
    EXPECT_EQ(curation.duration, 20min);
    EXPECT_EQ(curationIds(), std::vector<std::string>{curation.correctionId});
    const std::vector<std::string> exclusion =
        operation == Operation::excludeEntirely ? std::vector<std::string>{"exclude-" + curation.correctionId}
                                                : std::vector<std::string>{};
    EXPECT_EQ(operationIds(), exclusion);
    EXPECT_EQ(service_->state().value().status, AutotrackingReviewLoadStatus::ready) << "reloaded";

    runTask(service_->restoreActivityCuration(receipt));
    EXPECT_TRUE(curationIds().empty());
    EXPECT_TRUE(operations().empty());
    const std::vector<std::string> shownAfterUndo = ranges(service_->state().value());
    // A second undo finds nothing and changes nothing.
    runTask(service_->restoreActivityCuration(receipt));
    EXPECT_TRUE(curationIds().empty());
    EXPECT_EQ(ranges(load()), shownAfterUndo);
  }
}

TEST_F(ReviewStructureEdits, CurationAndDetachmentRefuseWhatIsNotInThePendingSuggestion) {
  load();
  const AutotrackingReviewSpan c = shown(kC);
  EXPECT_EQ(refusalOf(service_->curateActivity("constituent:none", std::nullopt,
                                               QuillvaneAutotrackingActivityCurationOperation::countAsBreak, c.id)),
            "The selected activity is stale. Refresh and try again.");
  EXPECT_EQ(refusalOf(service_->detachEvidence("frame-1", c.id)),
            "Screenshot evidence not found. Refresh and try again.");
  EXPECT_EQ(refusalOf(service_->detachEvidence("frame-1", "no-such-suggestion")),
            "The suggestion is stale. Refresh and try again.");
  EXPECT_TRUE(curationIds().empty());
}

TEST_F(ReviewStructureEdits, AMappingEditOfARunningEpochKeepsItRunning) {
  createEpoch("e1", utc("2026-01-01T12:00:00Z"), utc("2026-01-01T12:00:00Z"), true);
  AutotrackingEpochDraft edited = epochDraft("e1", utc("2026-01-01T12:00:00Z"), utc("2026-01-01T12:30:00Z"), "Renamed");
  edited.isRunning = true;
  runTask(service_->updateEpochMapping(edited, std::nullopt));
  const std::optional<RawRow> row = raw("e1");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->title, "Renamed");
  EXPECT_FALSE(row->end.has_value());
}

// --- Subsumption

TEST_F(ReviewStructureEdits, AStretchedSuggestionMayReachTheDaysEdgesButNotPassThem) {
  struct Case {
    Instant start;
    Instant end;
    const char* refusal;
  };
  const Instant dayEnd = kDayStart + 24h;
  const std::vector<Case> cases = {
      {kDayStart - 1us, dayEnd, "Adjusted suggestion must remain in the selected day."},
      {kDayStart, dayEnd + 1us, "Adjusted suggestion must remain in the selected day."},
      {kDayStart, dayEnd, ""},
  };
  for (const Case& c : cases) {
    load();
    const std::string a = shown(kA).id;
    EXPECT_EQ(refusalOf(service_->subsumeSuggestions({shown(kB).id}, a, c.start, c.end)), c.refusal);
    EXPECT_EQ(reviewStore_->readDecisions({a}).contains(a), std::string(c.refusal).empty());
  }
}

TEST_F(ReviewStructureEdits, ATouchingAbsorbedSuggestionIsRefusedWithNothingWritten) {
  load();
  const std::string a = shown(kA).id;
  const std::string b = shown(kB).id;
  EXPECT_EQ(refusalOf(service_->subsumeSuggestions({b}, a, utc(kA), utc(kB))),
            "An absorbed suggestion must intersect the selected interval.");
  EXPECT_EQ(refusalOf(service_->subsumeSuggestions({b}, a, utc(kB), utc(kA))), "The subsumed suggestion range is invalid.");
  EXPECT_TRUE(reviewStore_->readDecisions({a, b}).empty());
  EXPECT_TRUE(reviewStore_->readRelationships({a, b}).empty());
}

TEST_F(ReviewStructureEdits, AbsorbingASuggestionCarriesWhatItHadAbsorbed) {
  load();
  const std::string a = shown(kA).id;
  const std::string b = shown(kB).id;
  const std::string c = shown(kC).id;
  runTask(service_->subsumeSuggestions({c}, b, utc(kB), utc("2026-01-01T10:50:00Z")));
  EXPECT_EQ(ranges(service_->state().value()).size(), 3u) << "C is gone at once";
  runTask(service_->subsumeSuggestions({b}, a, utc(kA), utc("2026-01-01T10:50:00Z")));

  const AutotrackingStoredSuggestion selected = storedDecision(a);
  std::vector<std::string> carried;
  for (const auto& entry : selected.absorbedProvenance()) carried.push_back(entry.suggestionId);
  EXPECT_EQ(carried, (std::vector<std::string>{b, c}));
  EXPECT_EQ(autotrackingMappedEnd(selected), utc("2026-01-01T10:50:00Z"));
  const std::vector<AutotrackingReviewRelationship> expected = {
      {a, b, AutotrackingReviewRelationshipKind::absorbed}, {a, c, AutotrackingReviewRelationshipKind::absorbed}};
  EXPECT_EQ(reviewStore_->readRelationships({a}), expected);
  EXPECT_TRUE(storedDecision(b).dismissed());
}

TEST_F(ReviewStructureEdits, AbsorbedSuggestionsOverTheSameRangeAreOrderedById) {
  load();
  const std::string a = shown(kA).id;
  // C mapped onto B's range.
  nudge(shown(kC), -30min, -30min);
  std::vector<std::string> pair = {shown(kB).id, shown(kC).id};
  std::sort(pair.begin(), pair.end());
  runTask(service_->subsumeSuggestions({pair[1], pair[0]}, a, utc(kA), utc("2026-01-01T10:20:00Z")));
  const AutotrackingStoredSuggestion selected = storedDecision(a);
  std::vector<std::string> carried;
  for (const auto& entry : selected.absorbedProvenance()) carried.push_back(entry.suggestionId);
  EXPECT_EQ(carried, pair);
}

TEST_F(ReviewStructureEdits, ARestoreAcceptsRefreshedEvidenceButNotAnEditedTitle) {
  load();
  const std::string a = shown(kA).id;
  const std::string b = shown(kB).id;
  AutotrackingSuggestionSubsumptionReceipt receipt =
      runTask(service_->subsumeSuggestions({b}, a, utc(kA), utc("2026-01-01T10:20:00Z")));
  load();
  runTask(service_->restoreSuggestionSubsumption(receipt));
  EXPECT_FALSE(storedDecision(b).dismissed());
  EXPECT_TRUE(reviewStore_->readRelationships({a, b}).empty());
  EXPECT_EQ(ranges(load()), (std::vector<std::string>{"09:00-10:00", "10:00-10:20", "10:30-10:50", "11:00-13:00"}));

  receipt = runTask(service_->subsumeSuggestions({b}, a, utc(kA), utc("2026-01-01T10:20:00Z")));
  const AutotrackingStoredSuggestion written = storedDecision(a);
  reviewStore_->putDecision(a, written.copyWith({.pending = written.pending().copyWith(std::string("Renamed"))}));
  EXPECT_EQ(refusalOf(service_->restoreSuggestionSubsumption(receipt)),
            "A suggestion changed before this correction. Refresh and try again.");
  EXPECT_TRUE(storedDecision(b).dismissed());
}

// --- Epoch structure

TEST_F(ReviewStructureEdits, AnEpochStructureChangeIsRestoredUnlessAResultChangedSince) {
  createEpoch("e1", utc("2026-01-01T09:00:00Z"), utc("2026-01-01T09:30:00Z"));
  createEpoch("e2", utc("2026-01-01T09:30:00Z"), utc("2026-01-01T10:00:00Z"));
  const std::vector<AutotrackingEpochDraft> sources = {
      epochDraft("e1", utc("2026-01-01T09:00:00Z"), utc("2026-01-01T09:30:00Z")),
      epochDraft("e2", utc("2026-01-01T09:30:00Z"), utc("2026-01-01T10:00:00Z"))};
  const std::vector<AutotrackingEpochDraft> merged = {
      epochDraft("e1", utc("2026-01-01T09:00:00Z"), utc("2026-01-01T10:00:00Z"))};
  const AutotrackingEpochStructureReceipt receipt =
      runTask(service_->replaceEpochStructure(merged, kAsOf, sources, day()));
  EXPECT_TRUE(raw("e2")->deleted);
  runTask(service_->restoreEpochStructure(receipt));
  EXPECT_FALSE(raw("e2")->deleted);
  EXPECT_EQ(raw("e1")->end, utc("2026-01-01T09:30:00Z").seconds());

  const AutotrackingEpochStructureReceipt again = runTask(service_->replaceEpochStructure(merged, kAsOf, sources, day()));
  runTask(service_->updateEpochMapping(epochDraft("e1", utc("2026-01-01T09:00:00Z"), utc("2026-01-01T10:00:00Z"), "Edited"),
                                       std::nullopt));
  EXPECT_NE(refusalOf(service_->restoreEpochStructure(again)), "");
  EXPECT_EQ(raw("e1")->title, "Edited");
  EXPECT_TRUE(raw("e2")->deleted);
}

TEST_F(ReviewStructureEdits, SubsumingIntoAnEpochDismissesAndItsRestoreBringsBothBack) {
  load();
  createEpoch("e1", utc("2026-01-01T08:00:00Z"), utc("2026-01-01T09:00:00Z"));
  const std::vector<AutotrackingEpochDraft> sources = {
      epochDraft("e1", utc("2026-01-01T08:00:00Z"), utc("2026-01-01T09:00:00Z"))};
  const std::vector<AutotrackingEpochDraft> grown = {
      epochDraft("e1", utc("2026-01-01T08:00:00Z"), utc("2026-01-01T10:00:00Z"))};
  const std::string a = shown(kA).id;

  // The dismissal half fails: the Epochs are put back.
  EXPECT_EQ(refusalOf(service_->subsumeSuggestionsIntoEpoch({"no-such-suggestion"}, grown, kAsOf, sources, day())),
            "Every subsumed suggestion must still be pending.");
  EXPECT_EQ(raw("e1")->end, utc("2026-01-01T09:00:00Z").seconds());

  const AutotrackingEpochSubsumptionReceipt receipt =
      runTask(service_->subsumeSuggestionsIntoEpoch({a}, grown, kAsOf, sources, day()));
  EXPECT_EQ(raw("e1")->end, utc("2026-01-01T10:00:00Z").seconds());
  EXPECT_TRUE(storedDecision(a).dismissed());
  runTask(service_->restoreEpochSubsumption(receipt));
  EXPECT_EQ(raw("e1")->end, utc("2026-01-01T09:00:00Z").seconds());
  EXPECT_FALSE(storedDecision(a).dismissed());
}


// --- Screenshot evidence

class ReviewStructureEvidence : public ReviewStructureEdits {
 protected:
  // C saved with a screenshot as its constituent's frame.
  std::string withFrame() {
    load();
    const AutotrackingReviewSpan c = shown(kC);
    std::vector<AutotrackingReviewConstituent> constituents = c.constituents;
    constituents.at(0).representativeFrameEvidenceId = "frame-1";
    reviewStore_->putDecision(c.id, storedFrom(c).copyWith({.constituents = constituents}));
    return c.id;
  }
};

TEST_F(ReviewStructureEvidence, DetachingTwiceKeepsOneIdAndRestoringRemovesIt) {
  const std::string c = withFrame();
  const std::string session = shown(kC).sourceSessionId;
  const AutotrackingEvidenceDetachmentReceipt receipt = runTask(service_->detachEvidence("frame-1", c));
  runTask(service_->detachEvidence("frame-1", c));
  EXPECT_EQ(storedDecision(c).detachedEvidenceIds(), DetachedEvidenceIds{"frame-1"});
  EXPECT_EQ(receipt.sourceSessionId, session);
  runTask(service_->restoreEvidence(receipt));
  EXPECT_TRUE(storedDecision(c).detachedEvidenceIds().empty());
  EXPECT_EQ(evidence_->calls, (std::vector<std::string>{"detach frame-1 " + session, "detach frame-1 " + session,
                                                        "restore frame-1 " + session}));
}

TEST_F(ReviewStructureEvidence, RestoringWorksAfterAcceptanceButNotAfterTheSessionChanged) {
  const std::string c = withFrame();
  const AutotrackingEvidenceDetachmentReceipt receipt = runTask(service_->detachEvidence("frame-1", c));
  const AutotrackingStoredSuggestion detached = storedDecision(c);

  reviewStore_->putDecision(c, detached.copyWith({.sourceSessionId = std::string("another-session")}));
  runTask(service_->restoreEvidence(receipt));
  EXPECT_EQ(storedDecision(c).detachedEvidenceIds(), DetachedEvidenceIds{"frame-1"}) << "nothing restored";
  EXPECT_EQ(evidence_->calls.size(), 1u);

  reviewStore_->putDecision(c, detached);
  const AutotrackingReviewConstituent kept = detached.constituents().at(0);
  reviewStore_->writeTransaction([&](AutotrackingReviewWriteTransaction& transaction) {
    transaction.prepareAcceptance({c, "epoch-c", detached, {kept}, {}});
  });
  reviewStore_->finalizeAcceptance("epoch-c", c);
  runTask(service_->restoreEvidence(receipt));
  const AutotrackingStoredSuggestion restored = storedDecision(c);
  EXPECT_TRUE(restored.accepted());
  EXPECT_TRUE(restored.detachedEvidenceIds().empty());
  const AutotrackingEvidenceMap evidence = reviewStore_->readAcceptedEpochEvidence({"epoch-c"});
  ASSERT_NE(evidence.find("epoch-c"), nullptr);
  EXPECT_EQ(*evidence.find("epoch-c"), std::vector<AutotrackingReviewConstituent>{kept}) << "the Epoch's evidence stays";
}

}  // namespace
}  // namespace qv::autotracking
