// Manual Epochs drawn over suggestions (composite Epochs) and the undo of a
// composite Epoch or an acceptance, over a real review store file and a
// real Epoch store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillvane/services/autotracking/review/acceptance_test_support.h"
#include "quillvane/services/autotracking/review/composite_epoch.h"
#include "quillvane/services/autotracking/review/source_coverage.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using namespace std::chrono_literals;
using review_test::dayAt;
using review_test::piece;

const std::string kEpochId = "0b6f3c55-8a3e-4c5b-9a43-3c1f1a2b4c5d";

class ReviewCompositeEpoch : public review_test::ReviewServiceWorld {
 protected:
  void SetUp() override {
    source_->drafts = {piece("draft-a", "s1", dayAt(9), dayAt(10), "ev-a"),
                       piece("draft-b", "s2", dayAt(10), dayAt(11), "ev-b")};
  }
  static AutotrackingEpochDraft drawn(Instant start, Instant end, std::string title = "Planning") {
    AutotrackingEpochDraft draft;
    draft.epochId = kEpochId;
    draft.start = start;
    draft.end = end;
    draft.title = std::move(title);
    draft.body = "";
    return draft;
  }
  AutotrackingCompositeEpochReceipt create(const AutotrackingEpochDraft& draft, bool reviewRequired = true) {
    return runTask(service_->createCompositeEpoch(dayAt(13), draft, reviewRequired, review_test::acceptanceDay()));
  }
  std::string createError(const AutotrackingEpochDraft& draft) {
    return refusalOf([](std::shared_ptr<AutotrackingReviewService> service, AutotrackingEpochDraft draft) -> Task<void> {
      co_await service->createCompositeEpoch(dayAt(13), draft, true, review_test::acceptanceDay());
    }(service_, draft));
  }
  std::string undoError(const AutotrackingCompositeEpochReceipt& receipt) {
    return refusalOf(service_->restoreCompositeEpoch(receipt));
  }
  AutotrackingStoredSuggestion composite() { return record(autotrackingCompositeRecordKey(kEpochId)).value(); }
  bool live(const std::string& epochId) { return raw(epochId) && !raw(epochId)->deleted; }
  // Rewrites a stored pending record through its document.
  void rewrite(const std::string& key, const std::function<void(Json&)>& change) {
    Json json = record(key)->toJson();
    change(json);
    reviewStore_->putDecision(key, AutotrackingStoredSuggestion::fromJson(json));
  }
};

TEST_F(ReviewCompositeEpoch, AnEpochOverTheMiddleLeavesThePartBeforeAndThePartAfterAsFragments) {
  open();
  load();
  const std::string a = shownAt(dayAt(9));
  const AutotrackingCompositeEpochReceipt receipt = create(drawn(dayAt(9, 20), dayAt(9, 40)));

  EXPECT_TRUE(live(kEpochId));
  const AutotrackingStoredSuggestion before = *record(a);
  EXPECT_EQ(before.state(), AutotrackingReviewDecisionState::pending);
  EXPECT_EQ(autotrackingMappedStart(before), dayAt(9));
  EXPECT_EQ(autotrackingMappedEnd(before), dayAt(9, 20));
  const std::string afterKey = a + "::fragment:" + std::to_string(dayAt(9, 40).micros());
  ASSERT_TRUE(record(afterKey).has_value());
  const AutotrackingStoredSuggestion after = *record(afterKey);
  EXPECT_EQ(autotrackingMappedStart(after), dayAt(9, 40));
  EXPECT_EQ(autotrackingMappedEnd(after), dayAt(10));
  EXPECT_EQ(after.fragmentStartAt(), dayAt(9, 40));
  EXPECT_EQ(after.fragmentEndAt(), std::nullopt) << "the capture may still grow";
  EXPECT_EQ(after.fragmentOfSuggestionId(), a);
  EXPECT_EQ(reviewStore_->readRelationships({afterKey}),
            (std::vector<AutotrackingReviewRelationship>{{afterKey, a, AutotrackingReviewRelationshipKind::fragment}}));

  const AutotrackingStoredSuggestion record = composite();
  EXPECT_TRUE(record.accepted());
  EXPECT_EQ(record.epochId(), kEpochId);
  EXPECT_EQ(record.localProvenance(), kCompositeProvenance);
  ASSERT_EQ(record.absorbedProvenance().size(), 1u);
  EXPECT_EQ(record.absorbedProvenance()[0].suggestionId, a);
  EXPECT_EQ(record.absorbedProvenance()[0].coveredStartAt, dayAt(9, 20));
  EXPECT_EQ(record.absorbedProvenance()[0].coveredEndAt, dayAt(9, 40));
  EXPECT_TRUE(receipt.reviewRecordsWritten());
  EXPECT_FALSE(receipt.isAcceptanceUndo());
  EXPECT_EQ(receipt.recordsAfter().size(), 3u);
}

TEST_F(ReviewCompositeEpoch, AnEpochOverAWholeSuggestionDismissesItAndAbsorbsAllOfIt) {
  open();
  load();
  const std::string a = shownAt(dayAt(9));
  create(drawn(dayAt(8, 50), dayAt(10)));
  EXPECT_TRUE(record(a)->dismissed());
  const AutotrackingStoredSuggestion record = composite();
  ASSERT_EQ(record.absorbedProvenance().size(), 1u);
  EXPECT_EQ(record.absorbedProvenance()[0].coveredStartAt, dayAt(9));
  EXPECT_EQ(record.absorbedProvenance()[0].coveredEndAt, dayAt(10));
  EXPECT_EQ(idsOf(load()), std::vector<std::string>{shownAt(dayAt(10))});
}

TEST_F(ReviewCompositeEpoch, AnEpochOverTheStartOfARunningSuggestionLeavesItsTailOpenAndRunning) {
  source_->drafts = {review_test::running(piece("draft-r", "s1", dayAt(11), dayAt(12), "ev-r"))};
  open();
  load(dayAt(12));
  const std::string r = shownAt(dayAt(11));
  runTask(service_->createCompositeEpoch(dayAt(12), drawn(dayAt(11), dayAt(11, 30)), true, review_test::acceptanceDay()));
  const AutotrackingStoredSuggestion tail = *record(r);
  EXPECT_EQ(tail.state(), AutotrackingReviewDecisionState::pending);
  EXPECT_EQ(autotrackingMappedStart(tail), dayAt(11, 30));
  EXPECT_EQ(tail.fragmentEndAt(), std::nullopt);
  EXPECT_TRUE(tail.isRunning());
}

TEST_F(ReviewCompositeEpoch, WithoutCoveredSuggestionsOrWithoutReviewOnlyTheEpochIsWritten) {
  open();
  load();
  for (const bool reviewRequired : {false, true}) {
    const int writes = reviewWrites_;
    AutotrackingEpochDraft draft = reviewRequired ? drawn(dayAt(14), dayAt(15)) : drawn(dayAt(9), dayAt(10));
    if (reviewRequired) draft.epochId = "1b6f3c55-8a3e-4c5b-9a43-3c1f1a2b4c5d";
    const AutotrackingCompositeEpochReceipt receipt = create(draft, reviewRequired);
    EXPECT_FALSE(receipt.reviewRecordsWritten()) << reviewRequired;
    EXPECT_TRUE(live(draft.epochId));
    EXPECT_FALSE(record(autotrackingCompositeRecordKey(draft.epochId)).has_value());
    if (!reviewRequired) {
      EXPECT_EQ(reviewWrites_, writes) << "the covered suggestion is left alone";
    }
  }
}

TEST_F(ReviewCompositeEpoch, InvalidDraftsAndOverlapsAreRefusedWithNothingWritten) {
  add(test::correctionEpoch("other", dayAt(12), dayAt(12, 30)));
  open();
  load();
  struct Case {
    AutotrackingEpochDraft draft;
    const char* error;
  };
  const std::vector<Case> cases = {
      {drawn(dayAt(9), dayAt(10), "  "), "A composite Epoch requires a valid range and title."},
      {drawn(dayAt(10), dayAt(10)), "A composite Epoch requires a valid range and title."},
      {drawn(dayAt(23), dayAt(25)), "The Epoch must remain in the selected day."},
      {drawn(dayAt(11, 50), dayAt(12) + 1s), "That time overlaps an existing entry. Adjust the time range."},
      {drawn(dayAt(12, 29), dayAt(12, 40)), "That time overlaps an existing entry. Adjust the time range."},
  };
  for (const Case& c : cases) EXPECT_EQ(createError(c.draft), c.error);
  EXPECT_FALSE(raw(kEpochId).has_value());
  create(drawn(dayAt(12, 30), dayAt(12, 45)));
  EXPECT_TRUE(live(kEpochId)) << "touching the other Epoch is fine";
}

// --- Undo

TEST_F(ReviewCompositeEpoch, UndoRestoresTheRecordsAndRemovesTheEpochAndASecondUndoDoesNothing) {
  open();
  load();
  const std::string a = shownAt(dayAt(9));
  const AutotrackingCompositeEpochReceipt receipt = create(drawn(dayAt(9, 20), dayAt(9, 40)));
  runTask(service_->restoreCompositeEpoch(receipt));
  EXPECT_FALSE(live(kEpochId));
  EXPECT_FALSE(record(a).has_value()) << "a had no stored record before";
  EXPECT_FALSE(record(autotrackingCompositeRecordKey(kEpochId)).has_value());
  EXPECT_EQ(reviewStore_->readSchemaMetadata("completed-undo-" + receipt.receiptId()), kEpochId);
  const int writes = reviewWrites_;
  runTask(service_->restoreCompositeEpoch(receipt));
  EXPECT_EQ(reviewWrites_, writes);
  const AutotrackingReviewState state = load();
  ASSERT_EQ(state.suggestions.size(), 2u);
  EXPECT_EQ(state.suggestions[0].start, dayAt(9));
  EXPECT_EQ(state.suggestions[0].end, dayAt(10));

  runTask(service_->createManualEpoch(receipt.draft()));
  EXPECT_EQ(undoError(receipt), "The entry changed after this completed Undo.");
}

TEST_F(ReviewCompositeEpoch, AnOpenFragmentThatCapturedMoreIsUndoneButAnEditedOneIsNot) {
  open();
  load();
  const std::string a = shownAt(dayAt(9));
  const AutotrackingCompositeEpochReceipt receipt = create(drawn(dayAt(9, 20), dayAt(9, 40)));
  const std::string afterKey = a + "::fragment:" + std::to_string(dayAt(9, 40).micros());
  const AutotrackingStoredSuggestion kept = *record(afterKey);
  rewrite(afterKey, [](Json& json) { json["title"] = "Edited"; });
  EXPECT_EQ(undoError(receipt), "Review state changed before this correction. Refresh and try again.");
  EXPECT_TRUE(live(kEpochId));

  reviewStore_->putDecision(afterKey, kept);
  rewrite(afterKey, [](Json& json) {
    json["sourceEndAt"] = reviewInstantText(dayAt(10, 5));
    json["sourceCoverage"] = encodeAutotrackingCapturedCoverage({review_test::captured("ev-a", dayAt(9), dayAt(10, 5))});
  });
  runTask(service_->restoreCompositeEpoch(receipt));
  EXPECT_FALSE(live(kEpochId));
}

TEST_F(ReviewCompositeEpoch, ALaterSplitOfACoveredSuggestionBlocksTheUndo) {
  open();
  load();
  const std::string a = shownAt(dayAt(9));
  const AutotrackingCompositeEpochReceipt receipt = create(drawn(dayAt(9, 20), dayAt(9, 40)));
  AutotrackingContributionOperation split;
  split.operationId = "split-later";
  split.kind = AutotrackingContributionOperationKind::split;
  split.sourceSuggestionIds = {a};
  split.sourceStartAt = dayAt(9);
  split.sourceEndAt = dayAt(9, 20);
  split.sourceWindows = {{dayAt(9), dayAt(9, 20)}};
  reviewStore_->putContributionOperation(split);
  EXPECT_EQ(undoError(receipt), "Review structure changed before this correction. Undo its change first.");
  EXPECT_TRUE(live(kEpochId));
}

TEST_F(ReviewCompositeEpoch, AReceiptWithoutReviewRecordsRemovesOnlyTheEpoch) {
  open();
  load();
  const std::string a = shownAt(dayAt(9));
  const AutotrackingCompositeEpochReceipt receipt = create(drawn(dayAt(9), dayAt(10)), false);
  reviewStore_->putDecision(a, review_test::suggestion("s1", dayAt(9), dayAt(10)));
  runTask(service_->restoreCompositeEpoch(receipt));
  EXPECT_FALSE(live(kEpochId));
  EXPECT_TRUE(record(a).has_value()) << "review records are not touched";
  runTask(service_->restoreCompositeEpoch(receipt));
}

TEST_F(ReviewCompositeEpoch, AnAcceptanceReceiptIsUndoneAndUndoingTwiceIsHarmless) {
  open();
  load();
  const std::string a = shownAt(dayAt(9));
  const auto [outcome, receipts] = accept(a);
  const std::string epochId = outcome.epochId;
  ASSERT_EQ(receipts.size(), 1u);
  runTask(service_->restoreCompositeEpoch(receipts[0]));
  EXPECT_FALSE(live(epochId));
  EXPECT_EQ(record(a)->state(), AutotrackingReviewDecisionState::pending);
  runTask(service_->restoreCompositeEpoch(receipts[0]));
  EXPECT_EQ(idsOf(load()), (std::vector<std::string>{a, shownAt(dayAt(10))}));
}

TEST_F(ReviewCompositeEpoch, AnAcceptedRunningEpochThatGrewIsRemovedAsItIsNow) {
  source_->drafts = {review_test::running(piece("draft-r", "s1", dayAt(11), dayAt(12), "ev-r"))};
  open();
  load(dayAt(12));
  const std::string r = shownAt(dayAt(11));
  const auto [outcome, receipts] = accept(r);
  const std::string epochId = outcome.epochId;
  ASSERT_EQ(receipts.size(), 1u);
  const AutotrackingStoredSuggestion accepted = *record(r);
  ASSERT_TRUE(accepted.isRunning());
  const AutotrackingStoredSuggestion grown = accepted.copyWith(
      {.sourceCoverage = CapturedCoverage{review_test::captured("ev-r", dayAt(11), dayAt(12, 5))},
       .sourceEndAt = dayAt(12, 5)});
  reviewStore_->writeTransaction([&](AutotrackingReviewWriteTransaction& tx) {
    tx.updateAcceptedEpoch({}, grown, epochId, r);
  });
  runTask(service_->restoreCompositeEpoch(receipts[0]));
  EXPECT_FALSE(live(epochId));
}

}  // namespace
}  // namespace qv::autotracking
