// Dismissal, deletion of Epochs and the undo of multi-item deletes and
// dismissals, over a real review store file and a real Epoch store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillvane/services/autotracking/autotracking_acceptance_test_support.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using namespace std::chrono_literals;
using review_test::dayAt;
using review_test::piece;

class ReviewDismissDelete : public review_test::ReviewServiceWorld {
 protected:
  void SetUp() override {
    source_->drafts = {piece("draft-a", "s1", dayAt(9), dayAt(10), "ev-a"),
                       piece("draft-b", "s2", dayAt(10), dayAt(11), "ev-b")};
  }
  std::string dismissError(const std::string& id, bool dismissed) {
    return refusalOf(service_->setDismissed(id, dismissed));
  }
  // The recreation draft of a live Epoch, as the timeline keeps it.
  AutotrackingEpochDraft draftOf(const std::string& epochId) {
    for (const auto& span : runTask(service_->readEpochs(dayAt(13), review_test::acceptanceDay()))) {
      if (span.epochId == epochId) {
        return {span.epochId, span.start,       span.end,        span.title,     span.body,
                span.workspaceId, span.isBillable, span.isRunning, false};
      }
    }
    ADD_FAILURE() << "no Epoch " << epochId;
    return {};
  }
  bool deleted(const std::string& epochId) { return raw(epochId) && raw(epochId)->deleted; }
};

TEST_F(ReviewDismissDelete, DismissingHidesTheSuggestionAndDismissingAgainIsStale) {
  open();
  load();
  const std::string a = shownAt(dayAt(9));
  const std::string b = shownAt(dayAt(10));
  runTask(service_->setDismissed(a, true));
  const AutotrackingReviewState& state = service_->state().value();
  EXPECT_EQ(idsOf(state), std::vector<std::string>{b});
  EXPECT_EQ(state.status, AutotrackingReviewLoadStatus::ready);
  EXPECT_EQ(state.message, std::nullopt);
  EXPECT_EQ(state.unresolvedHiddenActivityCount, 0);
  EXPECT_TRUE(record(a)->dismissed());
  EXPECT_EQ(dismissError(a, true), "The suggestion is stale. Refresh and try again.");
  EXPECT_EQ(idsOf(load()), std::vector<std::string>{b}) << "stays dismissed across a load";
}

TEST_F(ReviewDismissDelete, AnUndismissedSuggestionComesBackOnlyAtTheNextLoad) {
  open();
  load();
  const std::string a = shownAt(dayAt(9));
  const std::string b = shownAt(dayAt(10));
  runTask(service_->setDismissed(a, true));
  runTask(service_->setDismissed(a, false));
  EXPECT_EQ(idsOf(service_->state().value()), std::vector<std::string>{b});
  EXPECT_FALSE(record(a)->dismissed());
  EXPECT_EQ(dismissError(b, false), "") << "a pending suggestion made pending again";
  EXPECT_EQ(idsOf(load()), (std::vector<std::string>{a, b}));
}

TEST_F(ReviewDismissDelete, OnlyAPendingOrDismissedDecisionCanChange) {
  open();
  load();
  const std::string a = shownAt(dayAt(9));
  runTask(service_->acceptSuggestion(a));
  for (const std::string& id : {std::string("no-such-suggestion"), a}) {
    EXPECT_EQ(dismissError(id, true), "Pending suggestion not found.") << id;
    EXPECT_EQ(dismissError(id, false), "Pending suggestion not found.") << id;
  }
}

TEST_F(ReviewDismissDelete, DeletingAManualEpochWritesNothingToTheReviewAndItsUndoRestoresIt) {
  add(test::correctionEpoch("manual", dayAt(12), dayAt(12, 30)));
  open();
  load();
  const AutotrackingEpochDraft draft = draftOf("manual");
  reviewWrites_ = 0;
  runTask(service_->deleteEpoch("manual"));
  EXPECT_TRUE(deleted("manual"));
  EXPECT_EQ(reviewWrites_, 0);
  EXPECT_EQ(refusalOf(service_->deleteEpoch("manual")), "Epoch not found.");
  runTask(service_->createManualEpoch(draft));
  EXPECT_FALSE(deleted("manual"));
}

TEST_F(ReviewDismissDelete, DeletingAnAcceptedEpochKeepsTheDecisionAndADeletionRecordThatItsUndoRemoves) {
  open();
  load();
  const std::string a = shownAt(dayAt(9));
  const std::string epochId = runTask(service_->acceptSuggestion(a)).epochId;
  load();
  const AutotrackingEpochDraft draft = draftOf(epochId);
  runTask(service_->deleteEpoch(epochId));
  EXPECT_TRUE(deleted(epochId));
  EXPECT_TRUE(record(a)->accepted());
  EXPECT_EQ(record(a)->epochId(), epochId);
  const auto operations = reviewStore_->readContributionOperationsInWindow(dayAt(0), dayAt(24));
  const auto deletion = std::find_if(operations.begin(), operations.end(),
                                     [&](const auto& operation) { return operation.operationId == "delete-" + epochId; });
  ASSERT_NE(deletion, operations.end());
  EXPECT_EQ(deletion->kind, AutotrackingContributionOperationKind::deleteResult);
  EXPECT_EQ(deletion->sourceSuggestionIds, std::vector<std::string>{a});
  EXPECT_EQ(deletion->sourceStartAt, dayAt(9));
  EXPECT_EQ(deletion->sourceEndAt, dayAt(10));

  runTask(service_->createManualEpoch(draft));
  EXPECT_FALSE(deleted(epochId));
  const auto after = reviewStore_->readContributionOperationsInWindow(dayAt(0), dayAt(24));
  EXPECT_TRUE(std::none_of(after.begin(), after.end(),
                           [&](const auto& operation) { return operation.operationId == "delete-" + epochId; }));
}

struct FreezeCase {
  const char* name;
  bool loadedDayHoldsTheEpoch;
};

class ReviewDeleteRunning : public ReviewDismissDelete, public ::testing::WithParamInterface<FreezeCase> {};

TEST_P(ReviewDeleteRunning, DeletingARunningAcceptanceFreezesItsDecision) {
  source_->drafts = {review_test::running(piece("draft-a", "s1", dayAt(9), dayAt(12), "ev-a"))};
  open();
  load(dayAt(12));
  const std::string a = shownAt(dayAt(9));
  const std::string epochId = runTask(service_->acceptSuggestion(a)).epochId;
  ASSERT_TRUE(record(a)->isRunning());
  if (GetParam().loadedDayHoldsTheEpoch) {
    load(dayAt(12, 30));
  } else {
    source_->drafts = {};
    runTask(service_->loadDay(dayAt(12, 30), AutotrackingDayWindow(dayAt(-24), dayAt(0))));
  }
  runTask(service_->deleteEpoch(epochId));
  const AutotrackingStoredSuggestion frozen = *record(a);
  EXPECT_FALSE(frozen.isRunning());
  EXPECT_TRUE(frozen.accepted());
  EXPECT_EQ(frozen.sourceEndAt(), GetParam().loadedDayHoldsTheEpoch ? dayAt(12, 30) : dayAt(12));
  EXPECT_TRUE(deleted(epochId));
}

INSTANTIATE_TEST_SUITE_P(Days, ReviewDeleteRunning,
                         ::testing::Values(FreezeCase{"AtTheAsOfInstant", true}, FreezeCase{"OutsideTheDay", false}),
                         [](const ::testing::TestParamInfo<FreezeCase>& info) { return info.param.name; });

TEST_F(ReviewDismissDelete, ThreeRestoresWhereTheSecondNoLongerMatchesRestoreNone) {
  add(test::correctionEpoch("e1", dayAt(12), dayAt(12, 10)));
  add(test::correctionEpoch("e2", dayAt(12, 20), dayAt(12, 30)));
  add(test::correctionEpoch("e3", dayAt(12, 40), dayAt(12, 50)));
  open();
  load();
  std::vector<AutotrackingEpochDraft> drafts = {draftOf("e1"), draftOf("e2"), draftOf("e3")};
  for (const auto& draft : drafts) runTask(service_->deleteEpoch(draft.epochId));
  std::vector<AutotrackingEpochDraft> changed = drafts;
  changed[1].title = "Renamed";
  EXPECT_EQ(refusalOf(service_->restoreDeletedEpochs(changed)),
            "The deleted Epoch changed before Undo. Refresh and try again.");
  for (const auto& draft : drafts) EXPECT_TRUE(deleted(draft.epochId)) << draft.epochId;

  runTask(service_->restoreDeletedEpochs(drafts));
  for (const auto& draft : drafts) EXPECT_FALSE(deleted(draft.epochId)) << draft.epochId;
}

TEST_F(ReviewDismissDelete, RestoringDismissedSuggestionsIsAllOrNothing) {
  open();
  load();
  const std::string a = shownAt(dayAt(9));
  const std::string b = shownAt(dayAt(10));
  runTask(service_->setDismissed(a, true));
  runTask(service_->setDismissed(b, true));
  EXPECT_EQ(refusalOf(service_->restoreDismissedSuggestions({a, "no-such-suggestion"})), "Pending suggestion not found.");
  EXPECT_TRUE(record(a)->dismissed()) << "the first restore was rolled back";
  runTask(service_->restoreDismissedSuggestions({a, b}));
  EXPECT_FALSE(record(a)->dismissed());
  EXPECT_FALSE(record(b)->dismissed());
  EXPECT_EQ(idsOf(load()), (std::vector<std::string>{a, b}));
}

TEST_F(ReviewDismissDelete, ADetachedServiceRestoresNothing) {
  open();
  load();
  const std::string a = shownAt(dayAt(9));
  runTask(service_->setDismissed(a, true));
  service_->dispose();
  EXPECT_EQ(refusalOf(service_->restoreDismissedSuggestions({a})), "Autotracking review profile is detached.");
  EXPECT_TRUE(record(a)->dismissed());
}

}  // namespace
}  // namespace qv::autotracking
