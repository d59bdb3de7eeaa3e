// Dismissal, deletion of Epochs and the undo of multi-item deletes and
// dismissals, over a real review store file and a real Epoch store.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "quillvane/services/autotracking/review/acceptance_test_support.h"
#include "quillvane/services/autotracking/review/compound_undo.h"
#include "quillvane/services/autotracking/review/sqlite_review_coherence.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/spawn_self.h"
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
        return autotrackingRecreationDraft(span);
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

// --- deleteEpoch in a child killed at a step of its coherent operation.

constexpr char kEntriesVariable[] = "QV_DELETE_CRASH_ENTRIES";
constexpr char kProfileVariable[] = "QV_DELETE_CRASH_PROFILE";
constexpr char kCrashAtVariable[] = "QV_DELETE_CRASH_AT";
constexpr char kBeforeEpochWrite[] = "before-epoch-write";
constexpr char kAfterPartnerCommit[] = "after-partner-commit";
constexpr char kAfterReviewCommit[] = "after-review-commit";

// Accepts the day's one suggestion, then deletes its Epoch and is killed
// when the Epoch store is asked to write, when the
// review store begins its commit (the Epoch side committed) or once that
// commit is durable.
TEST(ReviewDeleteChild, DeletesUntilKilled) {
  const char* entries = std::getenv(kEntriesVariable);
  const char* profile = std::getenv(kProfileVariable);
  const char* crashAt = std::getenv(kCrashAtVariable);
  if (!entries || !profile || !crashAt) GTEST_SKIP() << "only as the child of the deletion crash cases";
  const std::string step = crashAt;
  bool armed = false;
  review_test::CrashChildEpochStore store = review_test::openCrashChildEpochStore(entries, [&armed, step]() -> Task<void> {
    if (armed && step == kBeforeEpochWrite) ::kill(::getpid(), SIGKILL);
    co_return;
  });
  auto gateway = std::make_shared<EpochsBlocAutotrackingEpochGateway>(store.epochs);
  auto review = std::make_shared<SqliteAutotrackingReviewStore>(
      SqliteAutotrackingReviewStore::databasePathFor(profile), [&](std::string_view sql) {
        if (armed && step == kAfterPartnerCommit && sql.starts_with("COMMIT")) ::kill(::getpid(), SIGKILL);
      });
  auto source = std::make_shared<review_test::FixedDraftsSource>();
  source->drafts = {piece("draft-a", "s1", dayAt(9), dayAt(10), "ev-a")};
  ValueNotifier<std::shared_ptr<const AutotrackingPrivacyPolicy>> policy{
      std::make_shared<const AutotrackingPrivacyPolicy>()};
  auto service = AutotrackingReviewService::create(policy, gateway, review_test::kProfile, source, review);
  const AutotrackingReviewState state = runTask(service->loadDay(dayAt(13), review_test::acceptanceDay()));
  const std::string epochId = runTask(service->acceptSuggestion(state.suggestions.at(0).id)).epochId;
  runTask(service->loadDay(dayAt(13), review_test::acceptanceDay()));
  if (step == kAfterReviewCommit) {
    sqlite3_wal_hook(
        review->coherentConnection().raw(),
        [](void*, sqlite3*, const char*, int) -> int {
          ::kill(::getpid(), SIGKILL);
          return SQLITE_OK;
        },
        nullptr);
  }
  armed = true;
  runTask(service->deleteEpoch(epochId));
  std::_Exit(3);
}

struct DeleteCrashCase {
  const char* crashAt;
  bool deleted;  // what recovery must leave: the deletion made on both sides
};

class ReviewDeleteCrash : public ReviewDismissDelete,
                          public ::testing::WithParamInterface<DeleteCrashCase> {};

TEST_P(ReviewDeleteCrash, RecoveryLeavesTheEpochAndItsDeletionRecordTogether) {
  { SqliteAutotrackingReviewStore seed(SqliteAutotrackingReviewStore::databasePathFor(dir_.path())); }
  const pid_t child = test::spawnSelfCase("ReviewDeleteChild.DeletesUntilKilled",
                                          {std::string(kEntriesVariable) + "=" + file_,
                                           std::string(kProfileVariable) + "=" + dir_.path().string(),
                                           std::string(kCrashAtVariable) + "=" + GetParam().crashAt});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << GetParam().crashAt << ": ended otherwise";

  source_->drafts = {piece("draft-a", "s1", dayAt(9), dayAt(10), "ev-a")};
  makeStore(false);
  gateway_ = std::make_shared<EpochsBlocAutotrackingEpochGateway>(store_);
  reviewStore_ = std::make_shared<SqliteAutotrackingReviewStore>(SqliteAutotrackingReviewStore::databasePathFor(dir_.path()));
  service_ = AutotrackingReviewService::create(policy_, gateway_, review_test::kProfile, source_, reviewStore_);
  // Killed before its Epoch write, the operation may not have journaled yet.
  if (GetParam().deleted) {
    ASSERT_TRUE(hasCoherentRecovery(*reviewStore_));
  }
  runTask(service_->recoverPendingOperations());

  EXPECT_FALSE(hasCoherentRecovery(*reviewStore_));
  std::optional<std::string> accepted;
  for (const auto& [id, decision] : reviewStore_->readDecisionsInWindow(dayAt(0), dayAt(24))) {
    if (decision.accepted()) accepted = decision.epochId();
  }
  ASSERT_TRUE(accepted.has_value());
  const std::string epochId = *accepted;
  EXPECT_EQ(deleted(epochId), GetParam().deleted);
  const auto operations = reviewStore_->readContributionOperationsInWindow(dayAt(0), dayAt(24));
  const bool recorded = std::any_of(operations.begin(), operations.end(),
                                    [&](const auto& operation) { return operation.operationId == "delete-" + epochId; });
  EXPECT_EQ(recorded, GetParam().deleted);
  EXPECT_EQ(count("SELECT count(*) AS n FROM autotracking_operation_witness"), 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, ReviewDeleteCrash,
                         ::testing::Values(DeleteCrashCase{kBeforeEpochWrite, false},
                                           DeleteCrashCase{kAfterPartnerCommit, true},
                                           DeleteCrashCase{kAfterReviewCommit, true}),
                         [](const ::testing::TestParamInfo<DeleteCrashCase>& info) {
                           std::string name = info.param.crashAt;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace qv::autotracking
