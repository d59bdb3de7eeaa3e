// Autotracking operations of the Epoch store over a real entry database
// file: one transaction with its witness row, effects held until the
// publication finishes, dropped when it is discarded, and what a restart
// finds.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/async/detach.h"
#include "base/async/run.h"
#include "base/async/sleep.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/testing/epoch_correction_world.h"
#include "quillvane/services/autotracking/autotracking_native_publication_gate.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::correctionEpoch;
const Instant kBase = test::kCorrectionBase;

std::string refusal(Task<void> task) {
  try {
    runTask(std::move(task));
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

class AutotrackingOperationTest : public test::EpochCorrectionWorld {
 protected:
  // Merges a and b, then removes the given Epochs one by one, inside one
  // operation whose witness is `token`.
  Task<int> mergeAndRemove(std::vector<std::string> removed, std::string token = "t1",
                           ContextCurrentCheck isContextCurrent = {}) {
    std::function<Task<int>()> operation = [this, removed]() -> Task<int> {
      EpochEntity merged = correctionEpoch("a", kBase, kBase + 1h, "Merged");
      std::vector<EpochEntity> sources{shownNow("a"), shownNow("b")};
      std::vector<EpochEntity> results{merged};
      co_await store_->replaceEpochStructureAtomically(kBase + 4h, std::move(sources), {}, std::move(results),
                                                       kBase + 4h, kBase - 1h);
      for (const std::string& id : removed) {
        std::optional<EpochEntity> seen = co_await store_->epochById(id);
        co_await store_->removeEpochIfUnchanged(*seen);
      }
      co_return 7;
    };
    std::function<Task<void>()> witness = [this, token]() -> Task<void> {
      co_await store_->writeAutotrackingWitness(token, "digest of " + token);
    };
    return store_->runAutotrackingOperation(std::move(operation), std::move(witness), std::move(isContextCurrent));
  }
  // Read before the operation starts: the gate refuses once it runs.
  EpochEntity shownNow(const std::string& id) { return seen_.at(id); }

  void seedAndShow() {
    add(correctionEpoch("a", kBase, kBase + 30min));
    add(correctionEpoch("b", kBase + 30min, kBase + 1h));
    add(correctionEpoch("c", kBase + 2h, kBase + 3h));
    add(correctionEpoch("d", kBase + 3h, kBase + 4h));
    makeStore();
    for (const char* id : {"a", "b", "c", "d"}) seen_[id] = shown(id);
  }

  std::optional<std::string> witnessIds(const std::string& token) {
    sqlite::Args args{token};
    const sqlite::Rows rows = runTask(
        database_->connection().select("SELECT epoch_ids FROM autotracking_operation_witness WHERE token = ?", args));
    if (rows.empty()) return std::nullopt;
    return rows.front().getText("epoch_ids");
  }

  std::map<std::string, EpochEntity> seen_;
};

TEST_F(AutotrackingOperationTest, EffectsAppearOnlyAfterThePublicationFinishesInTheOrderQueued) {
  seedAndShow();
  const int before = publications_;

  EXPECT_EQ(runTask(mergeAndRemove({"d", "c"})), 7);

  EXPECT_EQ(raw("a")->end, (kBase + 1h).seconds()) << "committed with the operation";
  EXPECT_TRUE(raw("b")->deleted);
  EXPECT_TRUE(raw("c")->deleted);
  EXPECT_TRUE(raw("d")->deleted);
  EXPECT_EQ(jira_->queued.size(), 3u) << "queued inside the transaction, not deferred";
  settle();
  EXPECT_EQ(publications_, before);
  EXPECT_TRUE(timerEvents_.empty());
  EXPECT_TRUE(store_->hasPendingAutotrackingPublication());
  EXPECT_FALSE(store_->presentationReady());
  EXPECT_THROW(runTask(store_->epochById("a")), EpochPresentationPending);

  EXPECT_EQ(runTask(store_->readAutotrackingWitness("t1")), "digest of t1");
  EXPECT_EQ(witnessIds("t1"), R"(["a","b","c","d"])") << "sorted, each once";
  runTask(store_->clearAutotrackingWitness("t1"));
  EXPECT_EQ(runTask(store_->readAutotrackingWitness("t1")), std::nullopt);

  runTask(store_->finishAutotrackingPublication());
  ASSERT_EQ(timerEvents_.size(), 2u);
  EXPECT_EQ(timerEvents_[0].kind, TimerEventsEnum::delete_);
  EXPECT_EQ(timerEvents_[0].epoch->id, "d");
  EXPECT_EQ(timerEvents_[1].epoch->id, "c");
  spinUntil([&] { return publications_ > before && store_->epochs().value().size() == 1; });
  EXPECT_EQ(store_->epochs().value()[0].title, "Merged");
  EXPECT_FALSE(store_->hasPendingAutotrackingPublication());
  EXPECT_TRUE(store_->presentationReady());
}

TEST_F(AutotrackingOperationTest, ASecondOperationIsRefusedWhileOneIsPending) {
  seedAndShow();
  runTask(mergeAndRemove({}));
  runTask(store_->clearAutotrackingWitness("t1"));

  Task<int> second = mergeAndRemove({}, "t2");
  EXPECT_EQ(refusal([](Task<int> run) -> Task<void> { co_await std::move(run); }(std::move(second))),
            "An autotracking operation is awaiting recovery.");
  EXPECT_EQ(runTask(store_->readAutotrackingWitness("t2")), std::nullopt);

  store_->discardAutotrackingPublication();
  std::function<Task<void>()> nothing = []() -> Task<void> { co_return; };
  std::function<Task<void>()> witness = [this]() -> Task<void> {
    co_await store_->writeAutotrackingWitness("t3", "empty");
  };
  runTask(store_->runAutotrackingOperation(nothing, witness));
  EXPECT_EQ(witnessIds("t3"), "[]") << "an operation that touched nothing";
}

TEST_F(AutotrackingOperationTest, AFailingWitnessLeavesNoChangeNoRowAndNothingPending) {
  seedAndShow();
  const std::optional<RawRow> a = raw("a");
  const std::optional<RawRow> b = raw("b");
  // A row of the same token already stands: the insert fails on its key.
  runTask(autotracking::writeAutotrackingNativeWitness(*database_, "t1", "older", {}));

  EXPECT_THROW(runTask(mergeAndRemove({"c"})), std::exception);

  EXPECT_EQ(raw("a"), a);
  EXPECT_EQ(raw("b"), b);
  EXPECT_FALSE(raw("c")->deleted);
  EXPECT_EQ(runTask(store_->readAutotrackingWitness("t1")), "older");
  EXPECT_FALSE(store_->hasPendingAutotrackingPublication());
  runTask(store_->clearAutotrackingWitness("t1"));

  runTask(mergeAndRemove({}, "t2"));
  EXPECT_TRUE(raw("b")->deleted) << "a new operation starts at once";
}

TEST_F(AutotrackingOperationTest, AContextGoneStaleInsideTheOperationRollsItBack) {
  seedAndShow();
  bool current = true;
  std::function<Task<void>()> operation = [&]() -> Task<void> {
    co_await store_->removeEpochIfUnchanged(shownNow("c"));
    current = false;
  };
  std::function<Task<void>()> witness = [this]() -> Task<void> {
    co_await store_->writeAutotrackingWitness("t1", "d");
  };
  EXPECT_THROW(runTask(store_->runAutotrackingOperation(operation, witness, [&] { return current; })),
               EpochStaleWriteException);
  EXPECT_FALSE(raw("c")->deleted);
  EXPECT_EQ(runTask(store_->readAutotrackingWitness("t1")), std::nullopt);
  EXPECT_FALSE(store_->hasPendingAutotrackingPublication());

  EXPECT_THROW(runTask(store_->runAutotrackingOperation(operation, witness, [] { return false; })),
               EpochStaleWriteException);
  EXPECT_EQ(userLookups_, 1) << "a context stale from the start resolves no user";
}

TEST_F(AutotrackingOperationTest, FinishingWithAStaleContextDropsTheEffectsAndDoesNotRefresh) {
  seedAndShow();
  runTask(mergeAndRemove({"c"}));
  runTask(store_->clearAutotrackingWitness("t1"));
  // The reads the commit set off find the publication pending.
  settle();
  const int before = publications_;

  runTask(store_->finishAutotrackingPublication([] { return false; }));
  settle();
  EXPECT_TRUE(timerEvents_.empty());
  EXPECT_EQ(publications_, before);
  EXPECT_FALSE(store_->hasPendingAutotrackingPublication());

  // The operation's own context going stale stops the replay the same way.
  bool operationCurrent = true;
  store_->update();
  spinUntil([&] { return store_->presentationReady(); });
  std::function<Task<void>()> operation = [this]() -> Task<void> {
    co_await store_->removeEpochIfUnchanged(shownNow("d"));
  };
  std::function<Task<void>()> witness = []() -> Task<void> { co_return; };
  runTask(store_->runAutotrackingOperation(operation, witness, [&] { return operationCurrent; }));
  operationCurrent = false;
  runTask(store_->finishAutotrackingPublication());
  EXPECT_TRUE(timerEvents_.empty());
}

TEST_F(AutotrackingOperationTest, ADiscardedPublicationNeverRunsItsEffects) {
  seedAndShow();
  runTask(mergeAndRemove({"c"}));
  runTask(store_->clearAutotrackingWitness("t1"));
  settle();
  const int before = publications_;

  store_->discardAutotrackingPublication();
  EXPECT_FALSE(store_->hasPendingAutotrackingPublication());
  EXPECT_FALSE(store_->presentationReady());
  settle();
  EXPECT_EQ(publications_, before);
  EXPECT_TRUE(timerEvents_.empty());

  // Nothing pending: finishing only refreshes.
  runTask(store_->finishAutotrackingPublication());
  spinUntil([&] { return publications_ > before; });
  settle();
  EXPECT_TRUE(timerEvents_.empty());
  EXPECT_TRUE(store_->presentationReady());
}

TEST_F(AutotrackingOperationTest, AWitnessNeedsTheOperationsOwnTransaction) {
  seedAndShow();
  EXPECT_EQ(refusal(store_->writeAutotrackingWitness("t1", "d")), "A witness requires its owning native transaction.");

  // Written after the commit, by a task the operation left behind: it
  // still carries the operation, but no longer its transaction.
  std::string late = "(not run)";
  std::function<Task<void>()> operation = [&]() -> Task<void> {
    detach([](EpochsBloc& store, std::string& out) -> Task<void> {
      co_await sleepFor(20ms);
      try {
        co_await store.writeAutotrackingWitness("late", "d");
        out = "";
      } catch (const std::exception& error) {
        out = error.what();
      }
    }(*store_, late));
    co_return;
  };
  std::function<Task<void>()> witness = []() -> Task<void> { co_return; };
  runTask(store_->runAutotrackingOperation(operation, witness));
  spinUntil([&] { return late != "(not run)"; });
  EXPECT_EQ(late, "A witness requires its owning native transaction.");
  EXPECT_EQ(runTask(store_->readAutotrackingWitness("late")), std::nullopt);
}

TEST_F(AutotrackingOperationTest, AnOperationReadsWhatItWroteWhileOthersFindPresentationPending) {
  seedAndShow();
  std::optional<EpochEntity> inside;
  std::function<Task<void>()> operation = [&]() -> Task<void> {
    EpochEntity split = correctionEpoch("c2", kBase + 150min, kBase + 3h);
    std::vector<EpochEntity> sources{shownNow("c")};
    std::vector<EpochEntity> results{correctionEpoch("c", kBase + 2h, kBase + 150min), split};
    co_await store_->replaceEpochStructureAtomically(kBase + 4h, std::move(sources), {}, std::move(results),
                                                     kBase + 4h, kBase - 1h);
    inside = co_await store_->epochById("c2");
  };
  std::function<Task<void>()> witness = [this]() -> Task<void> {
    co_await store_->writeAutotrackingWitness("t1", "split");
  };
  runTask(store_->runAutotrackingOperation(operation, witness));
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(inside->title, "Task c2");
  EXPECT_EQ(witnessIds("t1"), R"(["c","c2"])");
  EXPECT_THROW(runTask(store_->epochByIdIncludingDeleted("c2")), EpochPresentationPending);
}

TEST_F(AutotrackingOperationTest, AfterARestartTheWitnessHoldsPresentationUntilTheReviewResolvesIt) {
  seedAndShow();
  runTask(mergeAndRemove({"c"}));
  // The process ends before the publication: a new session's store.
  runTask(store_->dispose());
  shown_.cancel();
  timer_.cancel();
  store_.reset();
  publications_ = 0;
  EpochsBlocCollaborators collaborators;
  collaborators.database = database_;
  collaborators.integrationService = jira_;
  collaborators.workspaceFilterBloc = filter_;
  collaborators.keyManager = keyManager_;
  collaborators.privacyService = privacy_;
  collaborators.log = logger_;
  collaborators.clock = &clock_;
  store_ = EpochsBloc::create(std::move(collaborators));
  Subscription shownAfter = store_->epochs().listen([this](const std::vector<EpochEntity>&) { ++publications_; });
  settle();
  EXPECT_EQ(publications_, 0);
  EXPECT_THROW(runTask(store_->epochById("a")), EpochPresentationPending);
  EXPECT_EQ(runTask(store_->readAutotrackingWitness("t1")), "digest of t1");

  runTask(store_->clearAutotrackingWitness("t1"));
  runTask(store_->finishAutotrackingPublication());
  spinUntil([&] { return publications_ > 0; });
  EXPECT_EQ(store_->epochs().value().size(), 2u) << "a merged, d left";
  EXPECT_EQ(runTask(store_->epochById("a"))->title, "Merged");
}

}  // namespace
}  // namespace qv
