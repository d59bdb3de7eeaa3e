// Sync captures and merges against the autotracking acceptance on one entry
// database file: a witness row left by a session killed mid-operation
// refuses them until the review's coherent recovery has run, and an accept
// on the real review service and a merge take turns.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/async/detach.h"
#include "base/async/run.h"
#include "base/async/stream.h"
#include "quillvane/services/autotracking/review/acceptance_test_support.h"
#include "quillvane/services/autotracking/review/coherence_test_support.h"
#include "quillvane/services/autotracking/review/native_publication_gate.h"
#include "quillvane/services/autotracking/review/sqlite_review_coherence.h"
#include "quillvane/synchronization/changeset_columns.h"
#include "quillvane/synchronization/sync_data_operations.h"
#include "testing/fakes/spawn_self.h"

namespace qv::synchronization {
namespace {

using namespace std::chrono_literals;
using autotracking::review_test::dayAt;
using autotracking::review_test::piece;

constexpr char kEntriesVariable[] = "QV_SYNC_GATE_ENTRIES";
constexpr char kProfileVariable[] = "QV_SYNC_GATE_PROFILE";

autotracking::AutotrackingEpochDraft epochDraft() {
  autotracking::AutotrackingEpochDraft draft;
  draft.epochId = "e1";
  draft.start = test::kCorrectionBase;
  draft.end = test::kCorrectionBase + 1h;
  draft.title = "Writing";
  draft.body = "";
  return draft;
}

// Run as the child of the witness case: a session whose operation is killed
// once the entry database committed the Epoch and its witness row.
TEST(SyncGateChild, RunsUntilKilled) {
  const char* entries = std::getenv(kEntriesVariable);
  const char* profile = std::getenv(kProfileVariable);
  if (!entries || !profile) GTEST_SKIP() << "only as the child of the witness case";
  std::shared_ptr<schema::Database> database =
      schema::Database::withConfig(std::make_shared<schema::AutotrackingNativeSqliteConfig>(entries));
  keys::test::KeyManagerWorld world{{.database = database}, std::make_shared<test::InMemorySecureStorage>()};
  std::shared_ptr<keys::EpochKeyManager> manager(world.newManager());
  autotracking::EpochsBlocAutotrackingEpochGateway gateway(test::childEpochStore(database, manager, false));
  autotracking::SqliteAutotrackingReviewStore review(autotracking::SqliteAutotrackingReviewStore::databasePathFor(profile));
  autotracking::review_test::CrashingPartner crashing(gateway, review,
                                                      autotracking::review_test::kCrashAfterPartnerCommit);
  autotracking::AutotrackingContextGuard current = [] { return true; };
  std::function<Task<void>()> action = [&]() -> Task<void> {
    co_await gateway.createEpoch(epochDraft(), current);
  };
  runTask(autotracking::runCoherentOperation(review, crashing, autotracking::kEpochsJournalNamespace, action, current));
  std::_Exit(3);
}

class SyncGate : public autotracking::review_test::ReviewServiceWorld {
 protected:
  SynchronizationDataOperations& operations() {
    if (!operations_) {
      SyncDataCollaborators with;
      with.database = database_;
      with.log = logger_;
      operations_ = std::make_unique<SynchronizationDataOperations>(with);
    }
    return *operations_;
  }
  // A changeset from another device: one category row.
  schema::SyncDataStructure peerCategory(const std::string& id) {
    const std::string file = "peer-" + std::to_string(++peers_) + ".db";
    std::shared_ptr<schema::Database> peer =
        schema::Database::withConfig(std::make_shared<schema::AutotrackingNativeSqliteConfig>(dir_.file(file)));
    runTask(peer->connection().insert("INSERT INTO categories (id, description) VALUES (?, ?)", {id, "d"}));
    schema::SyncDataStructure data(schema::kSyncSchemaVersion, runTask(peer->getChangeset()));
    runTask(peer->close());
    return data;
  }
  std::int64_t categories() { return count("SELECT COUNT(*) AS n FROM categories"); }
  std::string failureOf(Task<void> task) { return test::refusal(std::move(task)); }
  Task<void> capture() { co_await operations().getIncrementalChangeset(std::nullopt); }

  std::unique_ptr<SynchronizationDataOperations> operations_;
  int peers_ = 0;
};

TEST_F(SyncGate, AWitnessRowRefusesCaptureAndMergeUntilTheReviewRecoveryClearsIt) {
  const std::filesystem::path reviewFile = autotracking::SqliteAutotrackingReviewStore::databasePathFor(dir_.path());
  { autotracking::SqliteAutotrackingReviewStore seed(reviewFile); }
  const pid_t child = test::spawnSelfCase("SyncGateChild.RunsUntilKilled",
                                          {std::string(kEntriesVariable) + "=" + file_,
                                           std::string(kProfileVariable) + "=" + dir_.path().string()});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended otherwise";
  makeStore(false);
  ASSERT_EQ(count("SELECT count(*) AS n FROM autotracking_operation_witness"), 1);

  EXPECT_EQ(failureOf(capture()), kAwaitingLocalRecoveryMessage);
  EXPECT_EQ(failureOf(operations().mergeSyncData(peerCategory("c1"))), kAwaitingLocalRecoveryMessage);
  EXPECT_EQ(categories(), 0) << "a refused merge merges nothing";

  autotracking::EpochsBlocAutotrackingEpochGateway gateway(store_);
  autotracking::SqliteAutotrackingReviewStore review(reviewFile);
  const autotracking::CoherentRecoveryOutcome outcome = runTask(autotracking::recoverCoherentOperations(
      review, gateway, autotracking::kEpochsJournalNamespace, [] { return true; }));
  ASSERT_TRUE(outcome.recovered) << outcome.reason;

  const SyncCaptureResult captured = runTask(operations().getIncrementalChangeset(std::nullopt));
  std::vector<std::string> epochs;
  for (const auto& [table, rows] : captured.changeset) {
    if (table != "epochs") continue;
    for (const crdt::ChangesetRow& row : rows) epochs.push_back(columnText(row, "id").value_or(""));
  }
  EXPECT_EQ(epochs, std::vector<std::string>{"e1"});
  runTask(operations().mergeSyncData(peerCategory("c1"), false));
  EXPECT_EQ(categories(), 1);
}

class SyncGateAcceptance : public SyncGate {
 protected:
  void SetUp() override { source_->drafts = {piece("draft-a", "s1", dayAt(9), dayAt(10), "ev-a")}; }
};

TEST_F(SyncGateAcceptance, AnAcceptArrivingDuringAMergeWaitsForItToEnd) {
  open();
  load();
  const std::string suggestion = shownAt(dayAt(9));
  const std::string epochId = autotracking::autotrackingAcceptedEpochId(autotracking::review_test::kProfile, suggestion);
  bool accepted = false;
  auto acceptNow = [&]() -> Task<void> {
    co_await service_->acceptSuggestion(suggestion, {}, std::nullopt);
    accepted = true;
  };
  // The user's click: started from outside the merge's flow, as a listener
  // runs in the context it subscribed in.
  EventStream<int> click;
  Subscription clicked = click.listen([&](const int&) { detach(acceptNow()); });
  std::optional<bool> epochWrittenDuringMerge;
  // The merge's guard runs inside its gate section: an accept starts then
  // and gets every chance to run before the merge writes.
  SyncDataCollaborators with;
  with.database = database_;
  with.log = logger_;
  with.assertOrdinarySyncAllowed = [&]() -> Task<void> {
    click.add(1);
    for (int i = 0; i < 10; ++i) co_await sleepFor(2ms);
    epochWrittenDuringMerge = raw(epochId).has_value();
  };
  operations_ = std::make_unique<SynchronizationDataOperations>(with);

  runTask(operations().mergeSyncData(peerCategory("c1"), false));
  spinUntil([&] { return accepted; });

  EXPECT_EQ(epochWrittenDuringMerge, std::optional<bool>(false));
  EXPECT_EQ(categories(), 1);
  EXPECT_TRUE(raw(epochId).has_value());
  EXPECT_TRUE(record(suggestion)->accepted());
}

}  // namespace
}  // namespace qv::synchronization
