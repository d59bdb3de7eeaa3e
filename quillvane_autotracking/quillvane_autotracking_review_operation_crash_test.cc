#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "quillvane_autotracking/review_edit_test_support.h"
#include "testing/fakes/review_journal_stand_in.h"
#include "testing/fakes/spawn_self.h"

namespace qv::autotracking {
namespace {

using namespace edit_test;
using test::ReviewJournalStep;

const std::map<std::string, ReviewJournalStep> kSteps = {{"witnessWritten", ReviewJournalStep::witnessWritten},
                                                         {"nativeCommitted", ReviewJournalStep::nativeCommitted},
                                                         {"journalCommitted", ReviewJournalStep::journalCommitted}};

std::shared_ptr<QuillvaneAutotracking> facadeOver(const std::filesystem::path& directory) {
  return QuillvaneAutotracking::withHostFactory(
      standin::reviewConfiguration(directory, ReviewStorageFiles::under(directory), utc("2026-01-01T13:00:00Z")),
      standin::StandInHostFactory().factory());
}

// The journal over the facade's review correction operation and witness.
test::ReviewJournalStandIn journalOver(const std::filesystem::path& directory,
                                       std::shared_ptr<QuillvaneAutotracking> facade) {
  test::ReviewJournalNativeSide native;
  native.runNativeOperation = [facade](std::function<Task<void>()> operation, std::function<Task<void>()> preCommit,
                                       std::function<bool()> isCurrent) {
    return facade->runReviewCorrectionOperation<void>(std::move(operation), std::move(preCommit), std::move(isCurrent));
  };
  native.writeWitness = [facade](std::string token, std::string digest) {
    return facade->writeReviewCorrectionWitness(std::move(token), std::move(digest));
  };
  native.clearWitness = [facade](std::string token) { return facade->clearReviewCorrectionWitness(std::move(token)); };
  return test::ReviewJournalStandIn(directory / "journal.sqlite", std::move(native));
}

// The journaled change: a split of the session at 09:20.
Task<void> journaledSplit(test::ReviewJournalStandIn& journal, std::shared_ptr<QuillvaneAutotracking> facade,
                          std::string session) {
  std::function<Task<void>()> split = [facade, session]() -> Task<void> {
    Task<QuillvaneAutotrackingBoundaryReceipt> splitting =
        facade->correctReviewBoundary(utc("2026-01-01T09:20:00Z"), "c-1", utc("2026-01-01T12:50:00Z"),
                                      QuillvaneAutotrackingBoundaryCorrection::split, session);
    co_await std::move(splitting);
  };
  Task<void> running = journal.run("token-1", "digest-1", split);
  co_await std::move(running);
}

TEST(ReviewOperationCrashChild, RunsUntilKilled) {
  const char* directory = std::getenv("QV_REVIEW_OPERATION_DIR");
  const char* killAt = std::getenv("QV_REVIEW_OPERATION_KILL_AT");
  const char* session = std::getenv("QV_REVIEW_OPERATION_SESSION");
  if (!directory || !killAt || !session) GTEST_SKIP() << "runs only as a child";
  std::shared_ptr<QuillvaneAutotracking> facade = facadeOver(directory);
  test::ReviewJournalStandIn journal = journalOver(directory, facade);
  journal.onStep = [step = kSteps.at(killAt)](ReviewJournalStep reached) {
    if (reached == step) ::kill(::getpid(), SIGKILL);
  };
  runTask(journaledSplit(journal, facade, session));
  std::_Exit(3);
}

class ReviewOperationCrash : public ::testing::Test {
 protected:
  struct Left {
    bool correction;
    std::optional<std::string> witness;
    std::optional<std::string> journalEntry;
  };

  // What a process killed at `step` left behind.
  Left killedAt(const std::string& step) {
    ReviewProfile profile;
    std::string session = ReviewProfile::draftAt(profile.review(), "09:00").sessionId;
    const pid_t child = test::spawnSelfCase("ReviewOperationCrashChild.RunsUntilKilled",
                                            {"QV_REVIEW_OPERATION_DIR=" + profile.temp.path().string(),
                                             "QV_REVIEW_OPERATION_KILL_AT=" + step,
                                             "QV_REVIEW_OPERATION_SESSION=" + session});
    EXPECT_GT(child, 0);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step;
    return leftIn(profile);
  }

  static Left leftIn(ReviewProfile& profile) {
    std::vector<std::string> lines = correctionLines(profile.corrections());
    bool correction = std::find(lines.begin(), lines.end(), "c-1:split:e03") != lines.end();
    std::optional<std::string> witness = runTask(profile.facade()->readReviewCorrectionWitness("token-1"));
    test::ReviewJournalStandIn journal = journalOver(profile.temp.path(), profile.facade());
    return {correction, witness, journal.entry("token-1")};
  }
};

TEST_F(ReviewOperationCrash, TheWitnessTellsAfterAKillWhetherTheCorrectionsCommitted) {
  struct Case {
    const char* step;
    bool correction;
    std::optional<std::string> witness;
    std::optional<std::string> journalEntry;
  };
  const Case cases[] = {
      {"witnessWritten", false, std::nullopt, std::nullopt},        // before the corrections' COMMIT
      {"nativeCommitted", true, "digest-1", std::nullopt},          // before the journal's own commit
      {"journalCommitted", true, "digest-1", "digest-1"},           // before the witness is cleared
  };
  for (const Case& c : cases) {
    Left left = killedAt(c.step);
    EXPECT_EQ(left.correction, c.correction) << c.step;
    EXPECT_EQ(left.witness, c.witness) << c.step;
    EXPECT_EQ(left.journalEntry, c.journalEntry) << c.step;
  }
}

TEST_F(ReviewOperationCrash, ACompletedOperationLeavesBothChangesAndNoWitness) {
  ReviewProfile profile;
  std::string session = ReviewProfile::draftAt(profile.review(), "09:00").sessionId;
  std::vector<ReviewJournalStep> steps;
  {
    test::ReviewJournalStandIn journal = journalOver(profile.temp.path(), profile.facade());
    journal.onStep = [&steps](ReviewJournalStep reached) { steps.push_back(reached); };
    runTask(journaledSplit(journal, profile.facade(), session));
  }
  EXPECT_EQ(steps, (std::vector<ReviewJournalStep>{ReviewJournalStep::witnessWritten, ReviewJournalStep::nativeCommitted,
                                                   ReviewJournalStep::journalCommitted,
                                                   ReviewJournalStep::witnessCleared}));
  Left left = leftIn(profile);
  EXPECT_TRUE(left.correction);
  EXPECT_EQ(left.witness, std::nullopt);
  EXPECT_EQ(left.journalEntry, "digest-1");
}

TEST_F(ReviewOperationCrash, AJournalWhoseProfileDetachesRollsBothSidesBack) {
  ReviewProfile profile;
  std::string session = ReviewProfile::draftAt(profile.review(), "09:00").sessionId;
  bool attached = true;
  std::string error;
  {
    test::ReviewJournalStandIn journal = journalOver(profile.temp.path(), profile.facade());
    journal.onStep = [&attached](ReviewJournalStep reached) {
      if (reached == ReviewJournalStep::witnessWritten) attached = false;
    };
    std::function<Task<void>()> split = [facade = profile.facade(), session]() -> Task<void> {
      Task<QuillvaneAutotrackingBoundaryReceipt> splitting =
          facade->correctReviewBoundary(utc("2026-01-01T09:20:00Z"), "c-1", utc("2026-01-01T12:50:00Z"),
                                        QuillvaneAutotrackingBoundaryCorrection::split, session);
      co_await std::move(splitting);
    };
    error = errorOf([&] { runTask(journal.run("token-1", "digest-1", split, [&attached] { return attached; })); });
  }
  EXPECT_EQ(error, "The correction profile is detached.");
  Left left = leftIn(profile);
  EXPECT_FALSE(left.correction);
  EXPECT_EQ(left.witness, std::nullopt);
  EXPECT_EQ(left.journalEntry, std::nullopt);
}

}  // namespace
}  // namespace qv::autotracking
