#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/completer.h"
#include "base/async/errors.h"
#include "base/async/sleep.h"
#include "tracking_storage/correction_store.h"
#include "tracking_storage/correction_test_support.h"

namespace qv::tracking {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::errorOf;
using test::doNothing;

constexpr const char* kInProgress = "A correction review operation is in progress.";
constexpr const char* kClosed = "The correction store is closed.";
constexpr const char* kLeaseExpired = "The correction database lease expired.";
constexpr const char* kOtherOwner = "Another correction operation owns this database.";
constexpr const char* kNotCurrent = "The correction database operation is not current.";
constexpr const char* kDetached = "The correction profile is detached.";
constexpr const char* kAlreadyActive = "A correction review operation is already active.";

class CorrectionReviewOperationTest : public test::CorrectionDatabaseTest {
 protected:
  Task<void> review(std::shared_ptr<CorrectionStore> store, std::function<Task<void>()> operation,
                    std::function<Task<void>()> completion = doNothing) {
    return runReviewOperation(std::move(store), [this] { return attached_; }, std::move(operation),
                              std::move(completion));
  }
  // The operation and a task interleaved with it, side by side.
  void runBeside(Task<void> operation, Task<void> other) {
    std::vector<Task<void>> tasks;
    tasks.push_back(std::move(operation));
    tasks.push_back(std::move(other));
    run(whenAll(std::move(tasks)));
  }
  // The refusal of a review operation on the store, "<nothing thrown>" when
  // it runs.
  Task<std::string> reviewError(std::shared_ptr<CorrectionStore> store) {
    try {
      Task<void> attempt = review(std::move(store), doNothing);
      co_await std::move(attempt);
    } catch (const StateError& error) {
      co_return error.what();
    }
    co_return "<nothing thrown>";
  }
  // Whether the file is free: a new store owns it and can write at once.
  bool fileIsFree() {
    auto store = CorrectionStore::file(file_);
    if (store->isBorrowed()) return false;
    store->detachEvidence("probe", "probe");
    store->restoreEvidence("probe", "probe");
    store->close();
    return true;
  }

  bool attached_ = true;
};

TEST_F(CorrectionReviewOperationTest, AnAliasThroughALinkBorrowsInsideTheOperationAndIsRefusedBesideIt) {
  std::filesystem::create_directory_symlink(review_, dir_.path() / "alias");
  const auto alias = dir_.path() / "alias" / "corrections.sqlite";
  auto owner = CorrectionStore::file(file_);
  std::vector<std::string> beside;
  auto operation = [&]() -> Task<void> {
    auto borrowed = CorrectionStore::file(alias);
    EXPECT_TRUE(borrowed->isBorrowed());
    EXPECT_EQ(borrowed->path(), owner->path());
    borrowed->detachEvidence("evidence-1", "session-1");
    co_await sleepFor(2s);
    borrowed->close();
    EXPECT_EQ(owner->detachedEvidenceSession("evidence-1"), "session-1");
  };
  auto intruder = [&]() -> Task<void> {
    co_await sleepFor(1s);
    beside.push_back(errorOf([&] { CorrectionStore::file(alias); }));
    beside.push_back(errorOf([&] { borrowCorrectionReviewDatabase(alias); }));
    beside.push_back(errorOf([&] { owner->detachedEvidenceIds(); }));
  };
  runBeside(review(owner, operation), intruder());
  EXPECT_THAT(beside, ElementsAre(kInProgress, kNotCurrent, kNotCurrent));
  EXPECT_EQ(committedCount("review_evidence_detachments"), 1);
  EXPECT_FALSE(CorrectionStore::file(alias)->isBorrowed());
}

TEST_F(CorrectionReviewOperationTest, CanonicalPathsResolveLinksAndKeepMissingSegments) {
  const auto real = std::filesystem::canonical(review_);
  std::filesystem::create_directory_symlink(review_, dir_.path() / "absolute");
  std::filesystem::create_directory_symlink("review", dir_.path() / "relative");
  std::filesystem::create_symlink(dir_.path() / "nowhere" / "later", dir_.path() / "dangling");
  struct Case {
    std::filesystem::path given;
    std::filesystem::path expected;
  } cases[] = {
      {file_, real / "corrections.sqlite"},
      {dir_.path() / "absolute" / "corrections.sqlite", real / "corrections.sqlite"},
      {dir_.path() / "relative" / "corrections.sqlite", real / "corrections.sqlite"},
      {dir_.path() / "absolute" / "not" / "yet" / "c.sqlite", real / "not" / "yet" / "c.sqlite"},
      {dir_.path() / "dangling", std::filesystem::canonical(dir_.path()) / "nowhere" / "later"},
  };
  for (const Case& c : cases) EXPECT_EQ(correctionReviewDatabaseFile(c.given), c.expected) << c.given;
}

TEST_F(CorrectionReviewOperationTest, ALinkChainLongerThanFortyIsRefused) {
  auto chain = [this](int links) {
    const auto folder = dir_.path() / ("chain" + std::to_string(links));
    std::filesystem::create_directory(folder);
    std::filesystem::path target = file_;
    for (int i = 0; i < links; ++i) {
      const auto link = folder / ("link" + std::to_string(i));
      std::filesystem::create_symlink(target, link);
      target = link;
    }
    return target;
  };
  EXPECT_EQ(correctionReviewDatabaseFile(chain(39)), std::filesystem::canonical(review_) / "corrections.sqlite");
  const auto tooLong = chain(41);
  EXPECT_THAT(errorOf([&] { correctionReviewDatabaseFile(tooLong); }),
              HasSubstr("Too many symbolic links in correction database path"));
  EXPECT_THROW(CorrectionStore::file(tooLong), std::filesystem::filesystem_error);
}

TEST_F(CorrectionReviewOperationTest, ABorrowedStoreAndALeaseExpireWithTheirOperation) {
  auto owner = CorrectionStore::file(file_);
  std::shared_ptr<CorrectionStore> borrowed;
  std::optional<CorrectionReviewDatabaseLease> lease;
  auto operation = [&]() -> Task<void> {
    borrowed = CorrectionStore::file(file_);
    lease = borrowCorrectionReviewDatabase(file_);
    EXPECT_TRUE(lease.has_value());
    auto closedInside = CorrectionStore::file(file_);
    closedInside->close();
    EXPECT_EQ(errorOf([&] { closedInside->close(); }), kClosed);
    EXPECT_EQ(errorOf([&] { closedInside->detachedEvidenceIds(); }), kClosed);
    owner->detachEvidence("evidence-1", "session-1");
    co_return;
  };
  run(review(owner, operation));
  EXPECT_EQ(errorOf([&] { borrowed->detachedEvidenceIds(); }), kLeaseExpired);
  EXPECT_EQ(errorOf([&] { borrowed->close(); }), kLeaseExpired);
  EXPECT_EQ(errorOf([&] { lease->database(); }), kLeaseExpired);

  // A later operation of the same owner does not revive them.
  std::vector<std::string> inLaterOperation;
  auto later = [&]() -> Task<void> {
    inLaterOperation.push_back(errorOf([&] { borrowed->detachedEvidenceIds(); }));
    inLaterOperation.push_back(errorOf([&] { lease->database(); }));
    co_return;
  };
  run(review(owner, later));
  EXPECT_THAT(inLaterOperation, ElementsAre(kLeaseExpired, kLeaseExpired));
  EXPECT_EQ(owner->detachedEvidenceSession("evidence-1"), "session-1");
}

TEST_F(CorrectionReviewOperationTest, TheOwnerCannotBeClosedWhileItsOperationRuns) {
  auto owner = CorrectionStore::file(file_);
  std::string inside;
  auto operation = [&]() -> Task<void> {
    inside = errorOf([&] { owner->close(); });
    co_return;
  };
  run(review(owner, operation));
  EXPECT_EQ(inside, "An owned correction transaction cannot be closed.");
  owner->close();
  EXPECT_NO_THROW(owner->close());
  EXPECT_EQ(errorOf([&] { owner->replayCorrections(); }), kClosed);
}

TEST_F(CorrectionReviewOperationTest, AnotherOwningStoreOnTheFileIsRefusedInsideAndBesideTheOperation) {
  auto owner = CorrectionStore::file(file_);
  auto other = CorrectionStore::file(file_);
  std::vector<std::string> inside;
  std::vector<std::string> beside;
  auto tryOther = [&](std::vector<std::string>& seen) -> Task<void> {
    seen.push_back(errorOf([&] { other->replayCorrections(); }));
    const std::string refusal = co_await reviewError(other);
    seen.push_back(refusal);
  };
  auto operation = [&]() -> Task<void> {
    co_await tryOther(inside);
    co_await sleepFor(2s);
  };
  auto intruder = [&]() -> Task<void> {
    co_await sleepFor(1s);
    co_await tryOther(beside);
  };
  runBeside(review(owner, operation), intruder());
  EXPECT_THAT(inside, ElementsAre(kOtherOwner, kOtherOwner));
  EXPECT_THAT(beside, ElementsAre(kOtherOwner, kOtherOwner));
  EXPECT_NO_THROW(other->replayCorrections());
}

TEST_F(CorrectionReviewOperationTest, DetachingWhileTheOperationWaitsRollsItBack) {
  auto owner = CorrectionStore::file(file_);
  std::string nextStatement;
  auto operation = [&]() -> Task<void> {
    owner->detachEvidence("evidence-1", "session-1");
    co_await sleepFor(2s);
    nextStatement = errorOf([&] { owner->detachEvidence("evidence-2", "session-1"); });
    owner->detachEvidence("evidence-3", "session-1");
  };
  auto detach = [&]() -> Task<void> {
    co_await sleepFor(1s);
    attached_ = false;
  };
  EXPECT_EQ(errorOf([&] { runBeside(review(owner, operation), detach()); }), kNotCurrent);
  EXPECT_EQ(nextStatement, kNotCurrent);
  EXPECT_EQ(committedCount("review_evidence_detachments"), 0);
  EXPECT_TRUE(fileIsFree());
}

TEST_F(CorrectionReviewOperationTest, DetachingAfterTheLastStatementRefusesTheCommit) {
  for (bool duringCompletion : {false, true}) {
    SCOPED_TRACE(duringCompletion ? "detached in the completion step" : "detached at the end of the operation");
    attached_ = true;
    auto owner = CorrectionStore::file(file_);
    bool completed = false;
    auto operation = [&]() -> Task<void> {
      owner->detachEvidence("evidence-1", "session-1");
      writeReviewOperationWitness(*owner, "token-1", "digest-1");
      co_await sleepFor(1s);
      if (!duringCompletion) attached_ = false;
    };
    auto completion = [&]() -> Task<void> {
      completed = true;
      co_await sleepFor(1s);
      attached_ = false;
    };
    EXPECT_EQ(errorOf([&] { run(review(owner, operation, completion)); }), kDetached);
    EXPECT_EQ(completed, duringCompletion);
    EXPECT_EQ(committedCount("review_evidence_detachments"), 0);
    EXPECT_EQ(committedCount("review_operation_witness"), 0);
    EXPECT_TRUE(fileIsFree());
    owner->close();
  }
}

TEST_F(CorrectionReviewOperationTest, NestedTransactionsAreSavepointsCountedPerOwner) {
  auto owner = CorrectionStore::file(file_);
  std::vector<std::string> statements;
  auto traced = [&](auto&& body) {
    test::SavepointTrace trace(borrowCorrectionReviewDatabase(file_)->database(), statements);
    body();
  };
  auto first = [&]() -> Task<void> {
    traced([&] {
      owner->runInTransaction([&] { owner->runInTransaction([] {}); });
      CorrectionStore::file(file_)->runInTransaction([] {});
      EXPECT_THROW(owner->runInTransaction([&] {
        owner->detachEvidence("evidence-1", "session-1");
        throw std::runtime_error("undo this");
      }),
                   std::runtime_error);
      EXPECT_FALSE(owner->detachedEvidenceSession("evidence-1"));
    });
    co_return;
  };
  run(review(owner, first));
  auto second = [&]() -> Task<void> {
    traced([&] { owner->runInTransaction([] {}); });
    co_return;
  };
  run(review(owner, second));
  EXPECT_THAT(statements,
              ElementsAre("SAVEPOINT correction_0", "SAVEPOINT correction_1", "RELEASE correction_1",
                          "RELEASE correction_0", "SAVEPOINT correction_2", "RELEASE correction_2",
                          "SAVEPOINT correction_3", "ROLLBACK TO correction_3", "RELEASE correction_3",
                          "SAVEPOINT correction_4", "RELEASE correction_4"));
}

TEST_F(CorrectionReviewOperationTest, ATransactionOutsideAnOperationCommitsOrRollsBackAlone) {
  auto store = CorrectionStore::file(file_);
  store->runInTransaction([&] { store->detachEvidence("kept", "session-1"); });
  EXPECT_THROW(store->runInTransaction([&] {
    store->detachEvidence("dropped", "session-1");
    throw std::runtime_error("undo this");
  }),
               std::runtime_error);
  EXPECT_EQ(store->runInTransaction([&] { return store->detachedEvidenceIds().size(); }), 1u);
  EXPECT_EQ(committedCount("review_evidence_detachments"), 1);
}

TEST_F(CorrectionReviewOperationTest, AWitnessExistsAfterTheCommitAndNotAfterARollback) {
  auto owner = CorrectionStore::file(file_);
  EXPECT_EQ(errorOf([&] { writeReviewOperationWitness(*owner, "token-0", "digest-0"); }),
            "Correction witness requires an owned transaction.");
  EXPECT_EQ(readReviewOperationWitness(*owner, "never-written"), std::nullopt);

  std::string beside;
  auto committed = [&]() -> Task<void> {
    writeReviewOperationWitness(*CorrectionStore::file(file_), "token-1", "digest-1");
    EXPECT_EQ(readReviewOperationWitness(*owner, "token-1"), "digest-1");
    EXPECT_THROW(writeReviewOperationWitness(*owner, "token-1", "digest-again"), sqlite::SqliteError);
    co_await sleepFor(2s);
  };
  auto intruder = [&]() -> Task<void> {
    co_await sleepFor(1s);
    beside = errorOf([&] { writeReviewOperationWitness(*owner, "token-x", "digest-x"); });
  };
  runBeside(review(owner, committed), intruder());
  EXPECT_EQ(beside, "Correction witness requires an owned transaction.");
  EXPECT_EQ(readReviewOperationWitness(*owner, "token-1"), "digest-1");

  auto failed = [&]() -> Task<void> {
    writeReviewOperationWitness(*owner, "token-2", "digest-2");
    co_await sleepFor(1s);
    throw std::runtime_error("the other half failed");
  };
  EXPECT_EQ(errorOf([&] { run(review(owner, failed)); }), "the other half failed");
  EXPECT_EQ(readReviewOperationWitness(*owner, "token-2"), std::nullopt);

  clearReviewOperationWitness(*owner, "token-1");
  EXPECT_EQ(readReviewOperationWitness(*owner, "token-1"), std::nullopt);
}

TEST_F(CorrectionReviewOperationTest, RefusedOperationsLeaveNoEntryAndNoTransaction) {
  auto owner = CorrectionStore::file(file_);
  attached_ = false;
  EXPECT_EQ(errorOf([&] { run(review(owner, doNothing)); }), kDetached);
  EXPECT_TRUE(fileIsFree());
  attached_ = true;

  std::vector<std::string> nested;
  auto operation = [&]() -> Task<void> {
    std::vector<std::shared_ptr<CorrectionStore>> stores{CorrectionStore::file(file_), owner};
    for (const auto& store : stores) {
      const std::string refusal = co_await reviewError(store);
      nested.push_back(refusal);
    }
    owner->detachEvidence("evidence-1", "session-1");
  };
  run(review(owner, operation));
  EXPECT_THAT(nested, ElementsAre(kAlreadyActive, kAlreadyActive));
  EXPECT_EQ(committedCount("review_evidence_detachments"), 1);
  EXPECT_TRUE(fileIsFree());
}

TEST_F(CorrectionReviewOperationTest, AnOperationAnswersItsResult) {
  auto owner = CorrectionStore::file(file_);
  auto operation = [&]() -> Task<int> {
    co_await sleepFor(1s);
    co_return static_cast<int>(owner->replayCorrections().size()) + 42;
  };
  EXPECT_EQ(run(runReviewOperation(owner, [] { return true; }, operation, doNothing)), 42);
}

TEST_F(CorrectionReviewOperationTest, AnAbandonedOperationRollsBackAndFreesTheFile) {
  auto owner = CorrectionStore::file(file_);
  Completer<void> never;
  auto operation = [&]() -> Task<void> {
    owner->detachEvidence("evidence-1", "session-1");
    co_await never.future();
  };
  EXPECT_THROW(runTaskVirtual(scheduler_, review(owner, operation), 1h), TaskStalledError);
  EXPECT_EQ(committedCount("review_evidence_detachments"), 0);
  EXPECT_TRUE(fileIsFree());
  EXPECT_NO_THROW(owner->close());
}

}  // namespace
}  // namespace qv::tracking
