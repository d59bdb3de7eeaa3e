// The review source's structure edits and the corrections-side partner of
// coherent operations, through the coordinator to the real engine over the
// review fixture: what reaches the corrections database, what undo brings
// back, and what a detached partner refuses. A killed child shows what a
// coherent operation leaves for recovery.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "quillvane/services/autotracking/capture/coordinator_review_test_support.h"
#include "quillvane/services/autotracking/review/coordinator_review_source.h"
#include "quillvane_autotracking/review_edit_test_support.h"
#include "testing/fakes/review_journal_stand_in.h"
#include "testing/fakes/spawn_self.h"

namespace qv::autotracking::test {
namespace {

using ::qv::test::ReviewJournalNativeSide;
using ::qv::test::ReviewJournalStandIn;
using ::qv::test::ReviewJournalStep;
using ::qv::test::spawnSelfCase;
using edit_test::correctionLines;
using edit_test::errorOf;
using edit_test::utc;

const Instant kDayStart = utc("2026-01-01T00:00:00Z");
const Instant kDayEnd = utc("2026-01-02T00:00:00Z");
const Instant kAsOf = utc("2026-01-01T13:00:00Z");

std::vector<tracking::CorrectionRecord> correctionsOf(const AutotrackingProfileStorage& storage) {
  auto store = tracking::CorrectionStore::file(storage.corrections());
  std::vector<tracking::CorrectionRecord> records = store->replayCorrections();
  store->close();
  return records;
}

// The journal stand-in over the source's partner.
ReviewJournalStandIn journalOver(const std::filesystem::path& file,
                                 std::shared_ptr<AutotrackingEpochOperationCoordinator> partner) {
  ReviewJournalNativeSide native;
  native.runNativeOperation = [partner](std::function<Task<void>()> operation, std::function<Task<void>()> preCommit,
                                        std::function<bool()> isCurrent) {
    return partner->runNativeOperation(std::move(operation), std::move(preCommit), std::move(isCurrent));
  };
  native.writeWitness = [partner](std::string token, std::string digest) {
    return partner->writeOperationWitness(std::move(token), std::move(digest));
  };
  native.clearWitness = [partner](std::string token) { return partner->clearOperationWitness(std::move(token)); };
  return ReviewJournalStandIn(file, std::move(native));
}

class ReviewSourceEditsTest : public ::testing::Test {
 protected:
  void attach(const std::string& id) {
    fixture_.importFixture(id);
    runTask(fixture_.coordinator->switchProfile(id, fixture_.profileDir(id)));
  }
  AutotrackingSanitizedReviewSnapshot review() {
    return runTask(source_.materialize(kAsOf, {}, AutotrackingDayWindow(kDayStart, kDayEnd), {}));
  }
  static const AutotrackingSanitizedSuggestion& startingAt(const AutotrackingSanitizedReviewSnapshot& review,
                                                           const char* start) {
    for (const AutotrackingSanitizedSuggestion& suggestion : review.suggestions) {
      if (suggestion.startAt == utc(start)) return suggestion;
    }
    throw std::runtime_error(std::string("no suggestion starts at ") + start);
  }
  std::vector<std::string> corrections(const std::string& id = "p1") {
    return correctionLines(correctionsOf(fixture_.storage(id)));
  }

  EngineCoordinatorFixture fixture_;
  CoordinatorAutotrackingReviewSource source_{fixture_.coordinator};
};

TEST_F(ReviewSourceEditsTest, ASplitAndAMergeAreTakenBackByTheirUndo) {
  attach("p1");
  const std::vector<std::string> before = corrections();
  const std::string session = startingAt(review(), "2026-01-01T09:00:00Z").sourceSessionId;

  AutotrackingReviewUndoAction undoSplit =
      runTask(source_.splitSuggestion(utc("2026-01-01T09:20:00Z"), "c-1", utc("2026-01-01T12:50:00Z"), session));
  std::vector<std::string> split = before;
  split.push_back("c-1:split:e03");
  std::sort(split.begin(), split.end());
  EXPECT_EQ(corrections(), split);
  runTask(undoSplit());
  EXPECT_EQ(corrections(), before);

  const AutotrackingSanitizedReviewSnapshot shown = review();
  std::vector<QuillvaneAutotrackingMergeSuggestion> run;
  for (const char* start : {"2026-01-01T09:00:00Z", "2026-01-01T10:00:00Z"}) {
    const AutotrackingSanitizedSuggestion& suggestion = startingAt(shown, start);
    run.push_back({suggestion.sourceSessionId, suggestion.startAt, suggestion.endAt});
  }
  AutotrackingReviewUndoAction undoMerge =
      runTask(source_.mergeSuggestions(kAsOf, {}, "m", run, AutotrackingDayWindow(kDayStart, kDayEnd)));
  EXPECT_NE(corrections(), before);
  EXPECT_EQ(startingAt(review(), "2026-01-01T09:00:00Z").endAt, utc("2026-01-01T10:20:00Z"));
  runTask(undoMerge());
  EXPECT_EQ(corrections(), before);
}

TEST_F(ReviewSourceEditsTest, AnUndoAfterAProfileSwitchChangesNeitherProfile) {
  attach("p1");
  const std::string session = startingAt(review(), "2026-01-01T09:00:00Z").sourceSessionId;
  AutotrackingReviewUndoAction undo =
      runTask(source_.splitSuggestion(utc("2026-01-01T09:20:00Z"), "c-1", utc("2026-01-01T12:50:00Z"), session));
  const std::vector<std::string> splitInP1 = corrections("p1");
  attach("p2");
  const std::vector<std::string> p2 = corrections("p2");
  EXPECT_EQ(errorOf([&] { runTask(undo()); }), "The active profile changed.");
  EXPECT_EQ(corrections("p1"), splitInP1);
  EXPECT_EQ(corrections("p2"), p2);
}

TEST_F(ReviewSourceEditsTest, APartnerOfAProfileSwitchedAwayIsDetachedEvenWithAWitnessRow) {
  attach("p1");
  review();
  std::shared_ptr<AutotrackingEpochOperationCoordinator> partner = runTask(source_.correctionOperationCoordinator());
  std::function<Task<void>()> nothing = []() -> Task<void> { co_return; };
  std::function<Task<void>()> witness = [partner]() { return partner->writeOperationWitness("token-1", "digest-1"); };
  runTask(partner->runNativeOperation(nothing, witness, [] { return true; }));
  EXPECT_EQ(runTask(partner->readOperationWitness("token-1")), "digest-1");

  attach("p2");
  EXPECT_EQ(errorOf([&] { runTask(partner->readOperationWitness("token-1")); }), "The correction profile is detached.");
  // The switch disposed p1's engine; the caller's check is never asked.
  int asked = 0;
  EXPECT_EQ(errorOf([&] {
              runTask(partner->runNativeOperation(nothing, nothing, [&asked] {
                ++asked;
                return true;
              }));
            }),
            "Quillvane autotracking facade is disposed");
  EXPECT_EQ(asked, 0);

  // The row is still there for a partner of p1 once p1 is back.
  attach("p1");
  std::shared_ptr<AutotrackingEpochOperationCoordinator> again = runTask(source_.correctionOperationCoordinator());
  EXPECT_EQ(runTask(again->readOperationWitness("token-1")), "digest-1");
  runTask(again->clearOperationWitness("token-1"));
  EXPECT_EQ(runTask(again->readOperationWitness("token-1")), std::nullopt);
}

TEST_F(ReviewSourceEditsTest, ABoundPartnerAsksTheCallersCheckWhileBound) {
  attach("p1");
  std::shared_ptr<AutotrackingEpochOperationCoordinator> partner = runTask(source_.correctionOperationCoordinator());
  std::function<Task<void>()> nothing = []() -> Task<void> { co_return; };
  int asked = 0;
  EXPECT_EQ(errorOf([&] {
              runTask(partner->runNativeOperation(nothing, nothing, [&asked] {
                ++asked;
                return false;
              }));
            }),
            "The correction profile is detached.");
  EXPECT_EQ(asked, 1);
  // Publication is the Epoch side's concern; here both do nothing.
  runTask(partner->completeOperationPublication([] { return true; }));
  partner->discardOperationPublication();
}

// --- Refusals, over a runtime that is not the engine's

class ReviewSourceEditRefusalsTest : public ::testing::Test {
 protected:
  ScriptedCoordinatorFixture fixture_;
  CoordinatorAutotrackingReviewSource source_{fixture_.coordinator};
};

TEST_F(ReviewSourceEditRefusalsTest, WithoutAProfileEachEditGivesItsSentence) {
  const std::vector<std::pair<std::string, std::function<void()>>> refusals = {
      {"Suggestion splitting requires an active local profile.",
       [&] { runTask(source_.splitSuggestion(kAsOf, "c", kAsOf, "s")); }},
      {"Suggestion merging requires an active local profile.",
       [&] { runTask(source_.mergeSuggestions(kAsOf, {}, "m", {}, AutotrackingDayWindow(kDayStart, kDayEnd))); }},
      {"Automated review requires an active local profile.",
       [&] {
         runTask(source_.curateActivity("k", "c", kAsOf, std::nullopt,
                                        QuillvaneAutotrackingActivityCurationOperation::countAsBreak, "s"));
       }},
      {"Automated review requires an active local profile.", [&] { runTask(source_.restoreActivityCuration("c")); }},
      {"Automated review requires an active local profile.", [&] { runTask(source_.reapplyActivityCuration("c")); }},
      {"Automated review requires an active local profile.", [&] { runTask(source_.detachEvidence("e", "s")); }},
      {"Automated review requires an active local profile.", [&] { runTask(source_.restoreEvidence("e", "s")); }},
      {"Correction recovery requires an active local profile.",
       [&] { runTask(source_.correctionOperationCoordinator()); }},
  };
  for (const auto& [sentence, call] : refusals) EXPECT_EQ(errorOf(call), sentence);
  EXPECT_TRUE(fixture_.factory->created.empty());
}

TEST_F(ReviewSourceEditRefusalsTest, BoundaryEditsNeedTheEnginesRuntime) {
  runTask(fixture_.coordinator->switchProfile("p1", fixture_.profileDir("p1")));
  EXPECT_EQ(errorOf([&] { runTask(source_.splitSuggestion(kAsOf, "c", kAsOf, "s")); }),
            "Reversible suggestion splitting is unavailable. Refresh and try again.");
  EXPECT_EQ(errorOf([&] {
              runTask(source_.mergeSuggestions(kAsOf, {}, "m", {}, AutotrackingDayWindow(kDayStart, kDayEnd)));
            }),
            "Suggestion merging is unavailable. Refresh and try again.");
  // The other edits reach whatever runtime there is.
  EXPECT_EQ(errorOf([&] { runTask(source_.detachEvidence("e", "s")); }),
            "Unsupported operation: detachReviewEvidence");
}

// --- A coherent operation killed after the corrections committed

TEST(ReviewSourceCoherentCrashChild, RunsUntilKilled) {
  const char* directory = std::getenv("QV_SOURCE_COHERENT_DIR");
  if (!directory) GTEST_SKIP() << "runs only as a child";
  EngineCoordinatorFixture fixture;
  runTask(fixture.coordinator->switchProfile("p1", std::filesystem::path(directory) / "profile"));
  CoordinatorAutotrackingReviewSource source(fixture.coordinator);
  const AutotrackingSanitizedReviewSnapshot review =
      runTask(source.materialize(kAsOf, {}, AutotrackingDayWindow(kDayStart, kDayEnd), {}));
  const std::string session = review.suggestions.at(0).sourceSessionId;
  std::shared_ptr<AutotrackingEpochOperationCoordinator> partner = runTask(source.correctionOperationCoordinator());
  ReviewJournalStandIn journal = journalOver(std::filesystem::path(directory) / "journal.sqlite", partner);
  journal.onStep = [](ReviewJournalStep reached) {
    if (reached == ReviewJournalStep::nativeCommitted) ::kill(::getpid(), SIGKILL);
  };
  // The split goes through the coordinator's chain inside the operation, as
  // the review service's own structure edits do.
  std::function<Task<void>()> split = [&source, session]() -> Task<void> {
    Task<AutotrackingReviewUndoAction> splitting =
        source.splitSuggestion(utc("2026-01-01T09:20:00Z"), "c-1", utc("2026-01-01T12:50:00Z"), session);
    co_await std::move(splitting);
  };
  runTask(journal.run("token-1", "digest-1", split));
  std::_Exit(3);
}

TEST(ReviewSourceCoherentCrash, TheWitnessOfCommittedCorrectionsIsReadBackAfterAKill) {
  EngineCoordinatorFixture fixture;
  const std::filesystem::path directory = fixture.dir.path();
  fixture.importFixture("p1");
  // The child attaches the same profile directory under another name.
  std::filesystem::create_directories(directory / "profile");
  std::filesystem::rename(fixture.storage("p1").root(), directory / "profile" / "autotracking");

  const pid_t child = spawnSelfCase("ReviewSourceCoherentCrashChild.RunsUntilKilled",
                                    {"QV_SOURCE_COHERENT_DIR=" + directory.string()});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  runTask(fixture.coordinator->switchProfile("p1", directory / "profile"));
  CoordinatorAutotrackingReviewSource source(fixture.coordinator);
  std::shared_ptr<AutotrackingEpochOperationCoordinator> partner = runTask(source.correctionOperationCoordinator());
  // The journal never committed its entry, but the corrections did: the
  // witness tells recovery so.
  ReviewJournalStandIn journal = journalOver(directory / "journal.sqlite", partner);
  EXPECT_EQ(journal.entry("token-1"), std::nullopt);
  EXPECT_EQ(runTask(partner->readOperationWitness("token-1")), "digest-1");
  const std::vector<std::string> lines =
      correctionLines(correctionsOf(AutotrackingProfileStorage(directory / "profile" / "autotracking")));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "c-1:split:e03"), lines.end());
}

}  // namespace
}  // namespace qv::autotracking::test
