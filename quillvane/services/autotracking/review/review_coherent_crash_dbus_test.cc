// Coherent review operations in the epochs namespace: the partner is the
// real Epoch store over its entry database file (the review's Epoch
// gateway), a child process runs one operation and is killed at one step,
// and the next session's recovery must leave both files before or after it,
// with no intent, no witness and the Epoch store presenting again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/async/run.h"
#include "quillvane/bloc/testing/epoch_correction_world.h"
#include "quillvane/services/autotracking/review/coherence_test_support.h"
#include "quillvane/services/autotracking/review/epoch_gateway.h"
#include "quillvane/services/autotracking/review/sqlite_review_coherence.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/spawn_self.h"

namespace qv::autotracking {
namespace {

using namespace std::chrono_literals;
const Instant kBase = test::kCorrectionBase;

constexpr char kEntriesVariable[] = "QV_REVIEW_CRASH_ENTRIES";
constexpr char kProfileVariable[] = "QV_REVIEW_CRASH_PROFILE";
constexpr char kCrashAtVariable[] = "QV_REVIEW_CRASH_AT";

// The operation: a saved mapping of suggestion s1 and a manual Epoch e1.
AutotrackingStoredSuggestion savedDecision() {
  AutotrackingStoredSuggestion::Fields fields;
  fields.sourceSessionId = "session-1";
  fields.sourceStartAt = kBase;
  fields.sourceEndAt = kBase + 1h;
  fields.localProvenance = "{}";
  fields.pending.title = "Writing";
  fields.mappingSaved = true;
  return AutotrackingStoredSuggestion(std::move(fields));
}

AutotrackingEpochDraft epochDraft() {
  AutotrackingEpochDraft draft;
  draft.epochId = "e1";
  draft.start = kBase;
  draft.end = kBase + 1h;
  draft.title = "Writing";
  draft.body = "";
  return draft;
}

// Run as the child of the cases below: a session that runs the operation
// and is killed at the step it is told.
TEST(ReviewCoherentEpochsChild, RunsUntilKilled) {
  const char* entries = std::getenv(kEntriesVariable);
  const char* profile = std::getenv(kProfileVariable);
  const char* crashAt = std::getenv(kCrashAtVariable);
  if (!entries || !profile || !crashAt) GTEST_SKIP() << "only as the child of the epochs crash cases";
  std::shared_ptr<schema::Database> database =
      schema::Database::withConfig(std::make_shared<schema::AutotrackingNativeSqliteConfig>(entries));
  keys::test::KeyManagerWorld world{{.database = database}, std::make_shared<test::InMemorySecureStorage>()};
  std::shared_ptr<keys::EpochKeyManager> manager(world.newManager());
  EpochsBlocAutotrackingEpochGateway gateway(test::childEpochStore(database, manager, false));
  SqliteAutotrackingReviewStore review(SqliteAutotrackingReviewStore::databasePathFor(profile));
  review_test::CrashingPartner crashing(gateway, review, crashAt);
  AutotrackingContextGuard current = [] { return true; };
  std::function<Task<void>()> action = [&]() -> Task<void> {
    co_await gateway.createEpoch(epochDraft(), current);
    review.putDecision("s1", savedDecision());
  };
  runTask(runCoherentOperation(review, crashing, kEpochsJournalNamespace, action, current));
  std::_Exit(3);
}

struct CrashCase {
  const char* crashAt;
  bool reviewCommitted;  // what the child left: whether the review side had committed
  bool committed;        // whether recovery must leave both sides after the operation
};

class ReviewCoherentCrash : public test::EpochCorrectionWorld, public ::testing::WithParamInterface<CrashCase> {
 protected:
  std::filesystem::path reviewFile() const { return SqliteAutotrackingReviewStore::databasePathFor(dir_.path()); }

  void runChild(const char* crashAt) {
    // A file at version 3 already, so the child commits nothing on it but
    // the operation.
    { SqliteAutotrackingReviewStore seed(reviewFile()); }
    const pid_t child = test::spawnSelfCase("ReviewCoherentEpochsChild.RunsUntilKilled",
                                            {std::string(kEntriesVariable) + "=" + file_,
                                             std::string(kProfileVariable) + "=" + dir_.path().string(),
                                             std::string(kCrashAtVariable) + "=" + crashAt});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << crashAt << ": the child ended otherwise";
  }
  CoherentRecoveryOutcome recover(SqliteAutotrackingReviewStore& review, EpochsBlocAutotrackingEpochGateway& gateway) {
    return runTask(recoverCoherentOperations(review, gateway, kEpochsJournalNamespace, [] { return true; }));
  }
};

TEST_P(ReviewCoherentCrash, RecoveryLeavesEachSideBeforeOrAfterAndTheEpochStorePresenting) {
  const CrashCase& c = GetParam();
  runChild(c.crashAt);
  if (HasFatalFailure()) return;

  // The next session: a witness left behind holds presentation back.
  makeStore(false);
  EpochsBlocAutotrackingEpochGateway gateway(store_);
  SqliteAutotrackingReviewStore review(reviewFile());
  ASSERT_TRUE(hasCoherentRecovery(review));
  ASSERT_EQ(review.readDecisions({"s1"}).contains("s1"), c.reviewCommitted) << "killed at another step";

  const CoherentRecoveryOutcome outcome = recover(review, gateway);

  EXPECT_TRUE(outcome.recovered);
  EXPECT_FALSE(outcome.setAside.has_value()) << outcome.reason;
  const AutotrackingStoredSuggestionMap decisions = review.readDecisions({"s1"});
  EXPECT_EQ(decisions.contains("s1"), c.committed);
  if (c.committed && decisions.contains("s1")) {
    EXPECT_TRUE(decisions.find("s1")->mappingSaved());
  }
  EXPECT_EQ(raw("e1").has_value(), c.committed);
  EXPECT_EQ(count("SELECT count(*) AS n FROM autotracking_operation_witness"), 0);
  EXPECT_FALSE(hasCoherentRecovery(review));
  spinUntil([&] { return store_->presentationReady() && publications_ > 0; });
  EXPECT_EQ(store_->epochs().value().size(), c.committed ? 1u : 0u);

  EXPECT_FALSE(recover(review, gateway).recovered) << "a second recovery finds nothing";
  EXPECT_EQ(review.readDecisions({"s1"}).contains("s1"), c.committed);
  EXPECT_EQ(raw("e1").has_value(), c.committed);
}

INSTANTIATE_TEST_SUITE_P(Epochs, ReviewCoherentCrash,
                         ::testing::Values(CrashCase{review_test::kCrashBeforePartnerCommit, false, false},
                                           CrashCase{review_test::kCrashAfterPartnerCommit, false, true},
                                           CrashCase{review_test::kCrashAfterReviewCommit, true, true},
                                           CrashCase{review_test::kCrashAfterMarkingCoherent, true, true},
                                           CrashCase{review_test::kCrashAfterClearingWitness, true, true}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                           std::string name = info.param.crashAt;
                           for (char& ch : name) {
                             if (ch == ' ') ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace qv::autotracking
