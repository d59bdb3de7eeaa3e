#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/completer.h"
#include "quillvane_autotracking/review_edit_test_support.h"

namespace qv::autotracking {
namespace {

using namespace edit_test;
using Kind = QuillvaneAutotrackingBoundaryCorrection;

const std::vector<std::string> kFixtureCorrections = {"k-merge:merge:e13", "k-split:split:e06"};

class BoundaryCorrectionTest : public ::testing::Test {
 protected:
  BoundaryCorrectionTest() { profile.review(); }

  std::string sessionAt(const std::string& start) { return ReviewProfile::draftAt(profile.review(), start).sessionId; }

  QuillvaneAutotrackingBoundaryReceipt correct(const char* boundary, const std::string& sessionId,
                                               Kind kind = Kind::split, const std::string& id = "c-1") {
    return runTask(profile.facade()->correctReviewBoundary(utc(boundary), id, utc("2026-01-01T12:50:00Z"), kind, sessionId));
  }
  void restore(const QuillvaneAutotrackingBoundaryReceipt& receipt, ReviewProfile& where) {
    runTask(where.facade()->restoreReviewBoundaries(receipt));
  }

  ReviewProfile profile;
};

TEST_F(BoundaryCorrectionTest, ASplitIsReviewedAndItsReceiptRestoresItExactlyOnce) {
  QuillvaneAutotrackingBoundaryReceipt receipt = correct("2026-01-01T09:20:00Z", sessionAt("09:00"));

  EXPECT_EQ(receipt.correctionDatabasePath(), std::filesystem::absolute(profile.files.corrections).string());
  ASSERT_EQ(receipt.correctionReceipt().keys(), std::vector<std::string>{"c-1"});
  EXPECT_FALSE(receipt.correctionReceipt().before().at("c-1").has_value());
  const tracking::CorrectionRecord& written = *receipt.correctionReceipt().after().at("c-1");
  EXPECT_EQ(written.createdAt, utc("2026-01-01T12:50:00Z"));
  EXPECT_TRUE(written.workObject.empty());
  EXPECT_EQ(written.provenance, tracking::CorrectionProvenance::manual);
  EXPECT_EQ(written.status, tracking::CorrectionStatus::active);
  EXPECT_FALSE(written.target.appIdEquals || written.target.contextKeyEquals || written.target.from || written.target.to);
  EXPECT_EQ(correctionLines(profile.corrections()),
            (std::vector<std::string>{"c-1:split:e03", "k-merge:merge:e13", "k-split:split:e06"}));
  EXPECT_EQ(ReviewProfile::shapeOf(profile.review()),
            (std::vector<std::string>{"09:00-09:20", "09:20-10:00", "10:00-10:20", "10:30-10:50", "11:00-13:00"}));

  restore(receipt, profile);
  EXPECT_EQ(correctionLines(profile.corrections()), kFixtureCorrections);
  EXPECT_EQ(errorOf([&] { restore(receipt, profile); }), "The suggestion boundaries changed. Refresh and try again.");
  EXPECT_EQ(correctionLines(profile.corrections()), kFixtureCorrections);
}

// The review keeps its stores open from one load to the next: a correction
// another connection wrote meanwhile is in the next review, what the review
// wrote is there for other connections, and a projection deleted under it
// (a data reset) is made again at its path.
TEST_F(BoundaryCorrectionTest, AReviewReadsWhatAnotherConnectionWroteAndAResetFileIsMadeAgain) {
  {
    auto store = tracking::CorrectionStore::file(profile.files.corrections);
    std::vector<tracking::CorrectionRecord> stored = store->replayCorrections();
    tracking::CorrectionRecord split = *std::find_if(stored.begin(), stored.end(), [](const auto& record) {
      return record.correctionId == "k-split";
    });
    split.correctionId = "c-outside";
    split.target.sourceEventStartIds = {"e03"};
    store->upsert(split);
    store->close();
  }
  EXPECT_EQ(ReviewProfile::shapeOf(profile.review()),
            (std::vector<std::string>{"09:00-09:20", "09:20-10:00", "10:00-10:20", "10:30-10:50", "11:00-13:00"}));
  {
    tracking::ProjectionStore outside = tracking::ProjectionStore::file(profile.files.projection);
    EXPECT_FALSE(outside.replaySpans().empty());
    EXPECT_TRUE(outside.readMaterializationState().has_value());
    outside.close();
  }

  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(profile.files.projection.string() + suffix);
  EXPECT_EQ(ReviewProfile::shapeOf(profile.review()).size(), 5u);
  ASSERT_TRUE(std::filesystem::exists(profile.files.projection));
  tracking::ProjectionStore remade = tracking::ProjectionStore::file(profile.files.projection);
  EXPECT_TRUE(remade.readMaterializationState().has_value());
  remade.close();
}

TEST_F(BoundaryCorrectionTest, OnlyACapturedBoundaryInsideTheSessionCanBeSplitAndOnlyItsStartMerged) {
  struct Case {
    const char* boundary;
    Kind kind;
    bool correctable;
  };
  const Case cases[] = {
      {"2026-01-01T09:00:00Z", Kind::split, false},  // the session's start
      {"2026-01-01T10:00:00Z", Kind::split, false},  // its end
      {"2026-01-01T09:05:00Z", Kind::split, false},  // inside a span
      {"2026-01-01T09:40:00Z", Kind::split, true},
      {"2026-01-01T09:40:00Z", Kind::merge, false},  // a merge goes at the start
      {"2026-01-01T09:00:00Z", Kind::merge, true},
  };
  const std::string session = sessionAt("09:00");
  for (const Case& c : cases) {
    ReviewProfile fresh;
    fresh.review();
    std::string error = errorOf([&] {
      runTask(fresh.facade()->correctReviewBoundary(utc(c.boundary), "c-1", utc("2026-01-01T12:50:00Z"), c.kind, session));
    });
    if (c.correctable) {
      EXPECT_EQ(error, "<nothing thrown>") << c.boundary << " " << toString(c.kind);
      EXPECT_EQ(fresh.corrections().size(), 3u) << c.boundary;
    } else {
      EXPECT_EQ(error, "The selected boundary is not a correctable session boundary.") << c.boundary;
      EXPECT_EQ(correctionLines(fresh.corrections()), kFixtureCorrections) << c.boundary;
    }
  }
  EXPECT_EQ(errorOf([&] { correct("2026-01-01T09:20:00Z", "no-such-session"); }),
            "Review session not found. Refresh and try again.");
}

TEST_F(BoundaryCorrectionTest, SplittingAtAMergedEventTakesItOutOfTheMergeAndRestoreBringsTheMergeBack) {
  struct Case {
    std::vector<std::string> mergeEvents;
    std::vector<std::string> whileSplit;
  };
  const Case cases[] = {
      {{"e13"}, {"c-1:split:e13", "k-split:split:e06"}},  // its only event: the merge goes
      {{"e13", "e14"}, {"c-1:split:e13", "k-merge:merge:e14", "k-split:split:e06"}},
  };
  for (const Case& c : cases) {
    ReviewProfile fresh;
    {
      auto store = tracking::CorrectionStore::file(fresh.files.corrections);
      std::vector<tracking::CorrectionRecord> stored = store->replayCorrections();
      tracking::CorrectionRecord merge = *std::find_if(stored.begin(), stored.end(), [](const auto& record) {
        return record.correctionId == "k-merge";
      });
      merge.target.sourceEventStartIds = {};
      for (const std::string& id : c.mergeEvents) merge.target.sourceEventStartIds.insert(id);
      store->upsert(merge);
      store->close();
    }
    const std::vector<std::string> before = correctionLines(fresh.corrections());
    std::string session = ReviewProfile::draftAt(fresh.review(), "11:00").sessionId;

    QuillvaneAutotrackingBoundaryReceipt receipt = runTask(fresh.facade()->correctReviewBoundary(
        utc("2026-01-01T11:40:00Z"), "c-1", utc("2026-01-01T12:50:00Z"), Kind::split, session));
    EXPECT_EQ(correctionLines(fresh.corrections()), c.whileSplit);
    EXPECT_TRUE(receipt.correctionReceipt().before().at("k-merge").has_value());

    runTask(fresh.facade()->restoreReviewBoundaries(receipt));
    EXPECT_EQ(correctionLines(fresh.corrections()), before);
  }
}

TEST_F(BoundaryCorrectionTest, AReceiptOfAnotherProfileIsRefusedAndChangesNothingThere) {
  QuillvaneAutotrackingBoundaryReceipt receipt = correct("2026-01-01T09:20:00Z", sessionAt("09:00"));
  ReviewProfile other;
  other.review();
  runTask(other.facade()->correctReviewBoundary(utc("2026-01-01T09:20:00Z"), "c-1", utc("2026-01-01T12:50:00Z"),
                                                Kind::split, ReviewProfile::draftAt(other.review(), "09:00").sessionId));
  const std::vector<std::string> there = correctionLines(other.corrections());

  EXPECT_EQ(errorOf([&] { restore(receipt, other); }), "The active profile changed.");
  EXPECT_EQ(correctionLines(other.corrections()), there);
}

TEST_F(BoundaryCorrectionTest, ADisposedFacadeRefusesEveryEditButClearingAWitness) {
  std::string session = sessionAt("09:00");
  QuillvaneAutotrackingBoundaryReceipt receipt = correct("2026-01-01T09:20:00Z", session);
  std::shared_ptr<QuillvaneAutotracking> facade = profile.facade();
  runTask(facade->dispose());
  const std::vector<std::pair<const char*, std::function<void()>>> edits = {
      {"split", [&] { correct("2026-01-01T09:40:00Z", session, Kind::split, "c-2"); }},
      {"restore", [&] { runTask(facade->restoreReviewBoundaries(receipt)); }},
      {"curate",
       [&] {
         runTask(facade->curateReviewActivity("c", "a-1", utc("2026-01-01T12:50:00Z"), std::nullopt,
                                              QuillvaneAutotrackingActivityCurationOperation::countAsBreak, session));
       }},
      {"undo", [&] { runTask(facade->restoreReviewActivityCuration("cur-break")); }},
      {"redo", [&] { runTask(facade->reapplyReviewActivityCuration("cur-break")); }},
      {"merge",
       [&] {
         runTask(facade->mergeReviewSuggestions(profile.asOf, {}, "m", profile.from,
                                                {{session, utc("2026-01-01T09:00:00Z"), utc("2026-01-01T10:00:00Z")}},
                                                profile.to));
       }},
      {"detach", [&] { runTask(facade->detachReviewEvidence("evidence", session)); }},
      {"restore evidence", [&] { runTask(facade->restoreReviewEvidence("evidence", session)); }},
      {"read witness", [&] { runTask(facade->readReviewCorrectionWitness("t")); }},
      {"write witness", [&] { runTask(facade->writeReviewCorrectionWitness("t", "d")); }},
      {"operation",
       [&] {
         runTask(facade->runReviewCorrectionOperation<void>([]() -> Task<void> { co_return; },
                                                            []() -> Task<void> { co_return; }, [] { return true; }));
       }},
  };
  for (const auto& [name, edit] : edits) {
    EXPECT_EQ(errorOf(edit), "Quillvane autotracking facade is disposed") << name;
  }
  EXPECT_EQ(errorOf([&] { runTask(facade->clearReviewCorrectionWitness("t")); }), "<nothing thrown>");
  EXPECT_EQ(profile.corrections().size(), 3u);
}

// --- The review correction operation

Task<void> nothing() { co_return; }

// Splits the profile's first draft at 09:20 inside an operation whose
// pre-commit step writes the witness and then runs afterWitness.
Task<void> splitWithWitness(ReviewProfile& profile, std::function<bool()> isCurrent,
                            std::function<Task<void>()> afterWitness) {
  std::shared_ptr<QuillvaneAutotracking> facade = profile.facade();
  std::string session = ReviewProfile::draftAt(profile.review(), "09:00").sessionId;
  std::function<Task<void>()> operation = [facade, session]() -> Task<void> {
    Task<QuillvaneAutotrackingBoundaryReceipt> splitting = facade->correctReviewBoundary(
        utc("2026-01-01T09:20:00Z"), "c-1", utc("2026-01-01T12:50:00Z"), Kind::split, session);
    co_await std::move(splitting);
  };
  std::function<Task<void>()> preCommit = [facade, afterWitness]() -> Task<void> {
    Task<void> writing = facade->writeReviewCorrectionWitness("token-1", "digest-1");
    co_await std::move(writing);
    Task<void> after = afterWitness();
    co_await std::move(after);
  };
  return facade->runReviewCorrectionOperation<void>(operation, preCommit, std::move(isCurrent));
}

std::optional<std::string> witnessOf(ReviewProfile& profile) {
  return runTask(profile.facade()->readReviewCorrectionWitness("token-1"));
}

using ReviewCorrectionOperationTest = BoundaryCorrectionTest;

TEST_F(ReviewCorrectionOperationTest, ItsCorrectionsAndWitnessCommitTogetherOrNotAtAll) {
  enum class Step { commit, failPreCommit, detachInPreCommit, detachedBefore };
  struct Case {
    Step step;
    const char* error;
  };
  const Case cases[] = {
      {Step::commit, "<nothing thrown>"},
      {Step::failPreCommit, "journal write failed"},
      {Step::detachInPreCommit, "The correction profile is detached."},
      {Step::detachedBefore, "The correction profile is detached."},
  };
  for (const Case& c : cases) {
    ReviewProfile fresh;
    auto current = std::make_shared<bool>(c.step != Step::detachedBefore);
    std::function<Task<void>()> afterWitness = [step = c.step, current]() -> Task<void> {
      if (step == Step::failPreCommit) throw std::runtime_error("journal write failed");
      if (step == Step::detachInPreCommit) *current = false;
      co_return;
    };
    std::string error = errorOf([&] { runTask(splitWithWitness(fresh, [current] { return *current; }, afterWitness)); });
    EXPECT_EQ(error, c.error) << static_cast<int>(c.step);
    const bool committed = c.step == Step::commit;
    EXPECT_EQ(fresh.corrections().size(), committed ? 3u : 2u) << static_cast<int>(c.step);
    EXPECT_EQ(witnessOf(fresh), committed ? std::optional<std::string>("digest-1") : std::nullopt)
        << static_cast<int>(c.step);
  }
}

TEST_F(ReviewCorrectionOperationTest, AFacadeDisposedDuringTheOperationCountsAsDetached) {
  std::shared_ptr<QuillvaneAutotracking> facade = profile.facade();
  std::string error = errorOf([&] {
    runTask(splitWithWitness(profile, [] { return true; }, [facade]() -> Task<void> {
      Task<void> disposing = facade->dispose();
      co_await std::move(disposing);
    }));
  });
  EXPECT_EQ(error, "The correction profile is detached.");
  EXPECT_EQ(correctionLines(profile.corrections()), kFixtureCorrections);
}

TEST_F(ReviewCorrectionOperationTest, TheWitnessIsWrittenOnlyInsideTheOperation) {
  EXPECT_EQ(errorOf([&] { runTask(profile.facade()->writeReviewCorrectionWitness("token-1", "digest-1")); }),
            "Correction witness requires an owned transaction.");
  EXPECT_EQ(witnessOf(profile), std::nullopt);

  runTask(splitWithWitness(profile, [] { return true; }, nothing));
  EXPECT_EQ(witnessOf(profile), "digest-1");
  runTask(profile.facade()->clearReviewCorrectionWitness("token-1"));
  EXPECT_EQ(witnessOf(profile), std::nullopt);
}

TEST_F(ReviewCorrectionOperationTest, ASecondOperationAndAStoreOpenedBesideItAreRefused) {
  std::shared_ptr<QuillvaneAutotracking> facade = profile.facade();
  std::string session = sessionAt("09:00");
  Completer<void> release;
  std::string nested;
  std::string beside;
  std::function<Task<void>()> operation = [&]() -> Task<void> {
    try {
      Task<void> inner = facade->runReviewCorrectionOperation<void>(nothing, nothing, [] { return true; });
      co_await std::move(inner);
      nested = "<nothing thrown>";
    } catch (const std::exception& error) {
      nested = error.what();
    }
    Task<void> released = release.future();
    co_await std::move(released);
  };
  Task<void> running = facade->runReviewCorrectionOperation<void>(operation, nothing, [] { return true; });
  std::function<Task<void>()> other = [&]() -> Task<void> {
    try {
      Task<QuillvaneAutotrackingBoundaryReceipt> splitting = facade->correctReviewBoundary(
          utc("2026-01-01T09:20:00Z"), "c-2", utc("2026-01-01T12:50:00Z"), Kind::split, session);
      co_await std::move(splitting);
      beside = "<nothing thrown>";
    } catch (const std::exception& error) {
      beside = error.what();
    }
    release.complete();
  };
  std::vector<Task<void>> both;
  both.push_back(std::move(running));
  both.push_back(other());
  runTask(whenAll(std::move(both)));

  EXPECT_EQ(nested, "A correction review operation is already active.");
  EXPECT_EQ(beside, "A correction review operation is in progress.");
  EXPECT_EQ(correctionLines(profile.corrections()), kFixtureCorrections);
}

}  // namespace
}  // namespace qv::autotracking
