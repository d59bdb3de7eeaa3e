// Autotracking operations of the Epoch store over a real entry database
// file: one transaction with its witness row, effects held until the
// publication finishes, dropped when it is discarded, and what a restart
// finds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/services/autotracking/review/native_publication_gate.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::correctionEpoch;
using test::refusal;
const Instant kEpochsBlocAutotrackingBase = test::kCorrectionBase;

class AutotrackingOperationTest : public test::EpochCorrectionWorld {
 protected:
  // Merges a and b, then removes the given Epochs one by one, inside one
  // operation whose witness is `token`.
  Task<int> mergeAndRemove(std::vector<std::string> removed, std::string token = "t1",
                           ContextCurrentCheck isContextCurrent = {}) {
    std::function<Task<int>()> operation = [this, removed]() -> Task<int> {
      EpochEntity merged = correctionEpoch("a", kEpochsBlocAutotrackingBase, kEpochsBlocAutotrackingBase + 1h, "Merged");
      std::vector<EpochEntity> sources{shownNow("a"), shownNow("b")};
      std::vector<EpochEntity> results{merged};
      co_await store_->replaceEpochStructureAtomically(kEpochsBlocAutotrackingBase + 4h, std::move(sources), {}, std::move(results),
                                                       kEpochsBlocAutotrackingBase + 4h, kEpochsBlocAutotrackingBase - 1h);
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
    add(correctionEpoch("a", kEpochsBlocAutotrackingBase, kEpochsBlocAutotrackingBase + 30min));
    add(correctionEpoch("b", kEpochsBlocAutotrackingBase + 30min, kEpochsBlocAutotrackingBase + 1h));
    add(correctionEpoch("c", kEpochsBlocAutotrackingBase + 2h, kEpochsBlocAutotrackingBase + 3h));
    add(correctionEpoch("d", kEpochsBlocAutotrackingBase + 3h, kEpochsBlocAutotrackingBase + 4h));
    makeStore();
    for (const char* id : {"a", "b", "c", "d"}) seen_[id] = shown(id);
  }

  // Runs the operation, clears its witness as the review side does and
  // lets the reads its commit set off find the publication pending; the
  // publications so far.
  int operateAndClearWitness(std::vector<std::string> removed) {
    runTask(mergeAndRemove(std::move(removed)));
    runTask(store_->clearAutotrackingWitness("t1"));
    settle();
    return publications_;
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

  EXPECT_EQ(raw("a")->end, (kEpochsBlocAutotrackingBase + 1h).seconds()) << "committed with the operation";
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

TEST_F(AutotrackingOperationTest, TheMutationsInsideAnOperationGoIntoItsWitnessAndItsJiraQueue) {
  add(correctionEpoch("c", kEpochsBlocAutotrackingBase + 2h, kEpochsBlocAutotrackingBase + 3h));
  add(correctionEpoch("r", kEpochsBlocAutotrackingBase + 3h, std::nullopt));
  makeStore();
  const EpochEntity c = shown("c");
  std::string started;
  std::function<Task<void>()> operation = [this, c, &started]() -> Task<void> {
    EpochEntity fresh = correctionEpoch("", kEpochsBlocAutotrackingBase + 4h, std::nullopt);
    fresh.id.reset();
    EpochEntity saved = co_await store_->startTracking(fresh);
    started = *saved.id;
    co_await store_->saveCompletedEpoch(correctionEpoch("k", kEpochsBlocAutotrackingBase, kEpochsBlocAutotrackingBase + 1h));
    EpochEntity edited = c;
    edited.title = "Edited";
    co_await store_->updateEpochIfUnchanged(edited, c);
  };
  std::function<Task<void>()> witness = [this]() -> Task<void> {
    co_await store_->writeAutotrackingWitness("t1", "digest");
  };
  runTask(store_->runAutotrackingOperation(operation, witness));

  std::vector<std::string> touched{"c", "k", "r", started};
  std::sort(touched.begin(), touched.end());
  std::string expected = "[";
  for (const std::string& id : touched) expected += (expected.size() > 1 ? ",\"" : "\"") + id + "\"";
  EXPECT_EQ(witnessIds("t1"), expected + "]") << "the stopped, the started, the saved and the edited";
  ASSERT_EQ(jira_->queued.size(), 3u);
  std::vector<std::string> first;
  for (const EpochEntity& epoch : jira_->queued[0]) first.push_back(*epoch.id);
  EXPECT_EQ(first, (std::vector<std::string>{"r", started}));
  EXPECT_EQ(*jira_->queued[1].front().id, "k");
  EXPECT_EQ(jira_->queued[2].front().title, "Edited");
  EXPECT_TRUE(jira_->synced.empty()) << "the hand-overs wait for the publication";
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
  const int before = operateAndClearWitness({"c"});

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
  const int before = operateAndClearWitness({"c"});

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
    EpochEntity split = correctionEpoch("c2", kEpochsBlocAutotrackingBase + 150min, kEpochsBlocAutotrackingBase + 3h);
    std::vector<EpochEntity> sources{shownNow("c")};
    std::vector<EpochEntity> results{correctionEpoch("c", kEpochsBlocAutotrackingBase + 2h, kEpochsBlocAutotrackingBase + 150min), split};
    co_await store_->replaceEpochStructureAtomically(kEpochsBlocAutotrackingBase + 4h, std::move(sources), {}, std::move(results),
                                                     kEpochsBlocAutotrackingBase + 4h, kEpochsBlocAutotrackingBase - 1h);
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
  makeStore(false);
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

// --- A process killed around the commit

constexpr char kChildFileVariable[] = "QV_AUTOTRACKING_CHILD_FILE";
constexpr char kChildModeVariable[] = "QV_AUTOTRACKING_CHILD_MODE";

// Run in a child process of the tests below: merges a and b in one
// operation and is killed inside its transaction ("before") or right after
// the commit, before any publication ("after").
TEST(AutotrackingOperationChild, MergesAndIsKilled) {
  const char* file = std::getenv(kChildFileVariable);
  const char* mode = std::getenv(kChildModeVariable);
  if (!file || !mode) GTEST_SKIP() << "only as the child of the killed-operation tests";
  const bool beforeCommit = std::string(mode) == "before";
  std::shared_ptr<schema::Database> database =
      schema::Database::withConfig(std::make_shared<schema::AutotrackingNativeSqliteConfig>(file));
  keys::test::KeyManagerWorld world{{.database = database}, std::make_shared<test::InMemorySecureStorage>()};
  std::shared_ptr<keys::EpochKeyManager> manager(world.newManager());
  auto store = test::childEpochStore(database, manager, false);
  const std::vector<schema::Epoch> rows = runTask(database->epochsDao().getEpochs());
  std::vector<EpochEntity> sources;
  for (const schema::Epoch& row : rows) sources.push_back(schema::EpochsDao::toEntity(row));
  std::function<Task<void>()> operation = [&]() -> Task<void> {
    std::vector<EpochEntity> results{correctionEpoch("a", kEpochsBlocAutotrackingBase, kEpochsBlocAutotrackingBase + 1h, "Merged")};
    co_await store->replaceEpochStructureAtomically(kEpochsBlocAutotrackingBase + 4h, sources, {}, std::move(results), kEpochsBlocAutotrackingBase + 4h,
                                                    kEpochsBlocAutotrackingBase - 1h);
  };
  std::function<Task<void>()> witness = [&]() -> Task<void> {
    co_await store->writeAutotrackingWitness("t1", "digest of t1");
    if (beforeCommit) ::raise(SIGKILL);
  };
  runTask(store->runAutotrackingOperation(operation, witness));
  ::raise(SIGKILL);
}

class KilledOperationTest : public AutotrackingOperationTest {
 protected:
  // Seeds a and b on a connection of its own, then lets a child run the
  // merge and be killed.
  void runChild(const std::string& mode) {
    {
      std::shared_ptr<schema::Database> seed =
          schema::Database::withConfig(std::make_shared<schema::AutotrackingNativeSqliteConfig>(file_));
      runTask(seed->epochsDao().addEpoch(correctionEpoch("a", kEpochsBlocAutotrackingBase, kEpochsBlocAutotrackingBase + 30min)));
      runTask(seed->epochsDao().addEpoch(correctionEpoch("b", kEpochsBlocAutotrackingBase + 30min, kEpochsBlocAutotrackingBase + 1h)));
      runTask(seed->close());
    }
    const pid_t child = test::spawnSelfCase(
        "AutotrackingOperationChild.MergesAndIsKilled",
        {std::string(kChildFileVariable) + "=" + file_, std::string(kChildModeVariable) + "=" + mode});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended otherwise: " << status;
  }
};

TEST_F(KilledOperationTest, KilledAfterTheCommitTheWitnessHoldsPresentationUntilFinished) {
  runChild("after");
  makeStore(false);
  settle();
  EXPECT_EQ(publications_, 0);
  EXPECT_THROW(runTask(store_->epochById("a")), EpochPresentationPending);
  EXPECT_EQ(runTask(store_->readAutotrackingWitness("t1")), "digest of t1");
  EXPECT_EQ(witnessIds("t1"), R"(["a","b"])");
  EXPECT_TRUE(raw("b")->deleted);

  runTask(store_->clearAutotrackingWitness("t1"));
  runTask(store_->finishAutotrackingPublication());
  spinUntil([&] { return publications_ > 0; });
  ASSERT_EQ(store_->epochs().value().size(), 1u);
  EXPECT_EQ(store_->epochs().value()[0].title, "Merged");
}

TEST_F(KilledOperationTest, KilledBeforeTheCommitNothingWasWritten) {
  runChild("before");
  makeStore();
  EXPECT_EQ(runTask(store_->readAutotrackingWitness("t1")), std::nullopt);
  EXPECT_EQ(raw("a")->end, (kEpochsBlocAutotrackingBase + 30min).seconds());
  EXPECT_FALSE(raw("b")->deleted);
  EXPECT_EQ(store_->epochs().value().size(), 2u);
}

}  // namespace
}  // namespace qv
