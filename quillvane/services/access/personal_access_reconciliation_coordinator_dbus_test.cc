// The access reconciliation over real SQLite files (the entry database and a
// "local-debug.sqlite" sibling), the session's real keyring and the loopback
// backend: planning, reprotection, rebases, the refusals, and a process
// killed half-way whose successor finishes the plan.
#include "quillvane/services/access/personal_access_reconciliation_coordinator.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "quillvane/services/access/testing/reconciliation_world.h"
#include "quillvane_crypto/errors.h"
#include "testing/fakes/spawn_self.h"

namespace qv::access {
namespace {

using Journal = journals::PersonalAccessReconciliationJournal;
using Phase = journals::PersonalAccessReconciliationPhase;
using test::ReconciliationWorld;
using test::reconciliationEpoch;

std::vector<std::string> sortedCopy(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The standard profile: in the entry database two private Epochs under the
// local-only DEK (one soft-deleted), one under the account's DEK, a team row
// and a plaintext one; in the sibling two more under the local-only DEK and
// a team row.
class AccessReconciliation : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.backend().enablePortalKeys(ReconciliationWorld::kPrincipal);
    world_.seedAccount();
  }
  void seedRows() {
    schema::Database& entry = *world_.database();
    world_.addSealed(entry, reconciliationEpoch("e2", 2), world_.localDek);
    world_.addSealed(entry, reconciliationEpoch("e1", 1), world_.localDek, true);
    world_.addSealed(entry, reconciliationEpoch("e3", 3), world_.accountDek);
    world_.addTeamRow(entry, reconciliationEpoch("t1", 4));
    runTask(entry.epochsDao().addEpoch(reconciliationEpoch("p1", 5)));
    world_.withSibling([this](schema::Database& sibling) {
      world_.addSealed(sibling, reconciliationEpoch("s1", 6), world_.localDek);
      world_.addSealed(sibling, reconciliationEpoch("s2", 7), world_.localDek);
      world_.addTeamRow(sibling, reconciliationEpoch("t2", 8));
    });
  }
  std::optional<Journal> stored() { return runTask(world_.journals().read()); }
  std::vector<schema::Epoch> teamRows(const std::vector<schema::Epoch>& rows) {
    std::vector<schema::Epoch> team;
    for (const schema::Epoch& row : rows) {
      if (row.visibility == "team") team.push_back(row);
    }
    return team;
  }

  ReconciliationWorld world_;
};

TEST_F(AccessReconciliation, ALocalOnlyDekIsPlannedAndReprotectedInEveryDatabase) {
  seedRows();
  const auto teamBefore = teamRows(world_.rowsOf(*world_.database()));
  const auto siblingTeamBefore = teamRows(world_.siblingRows());

  const std::optional<Journal> planned = runTask(world_.coordinator().inspectAndPlan());
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->phase(), Phase::planned);
  EXPECT_EQ(planned->fields().sourceUmkKeyId, world_.umkKeyId);
  EXPECT_EQ(planned->fields().sourceDekIds, std::vector<std::string>{world_.localDek});
  EXPECT_EQ(planned->fields().obsoleteDekIds, std::vector<std::string>{world_.localDek});
  EXPECT_EQ(planned->fields().epochIds, (std::vector<std::string>{"e1", "e2", "s1", "s2"}));
  EXPECT_EQ(planned->fields().targetDekId, world_.accountDek);
  EXPECT_EQ(planned->fields().targetGeneration, 1);
  EXPECT_EQ(stored()->toJson(), planned->toJson());
  EXPECT_EQ(runTask(world_.journals().readSuppressedContentKeyIds()), std::set<std::string>{world_.localDek});
  EXPECT_TRUE(world_.gate().inspectionComplete());

  const std::optional<Journal> done = runTask(world_.coordinator().resume());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->phase(), Phase::completed);
  EXPECT_EQ(stored()->phase(), Phase::completed);
  for (const auto& rows : {world_.rowsOf(*world_.database()), world_.siblingRows()}) {
    for (const schema::Epoch& row : rows) {
      if (row.visibility != "private" || !row.isEncrypted) continue;
      EXPECT_EQ(row.dekId, world_.accountDek) << row.id;
      EXPECT_EQ(world_.openedTitle(row), "Work " + row.id);
    }
  }
  EXPECT_EQ(teamRows(world_.rowsOf(*world_.database())), teamBefore) << "team rows are untouched";
  EXPECT_EQ(teamRows(world_.siblingRows()), siblingTeamBefore);
  // The sibling got the account's content key row, owned by the account.
  world_.withSibling([this](schema::Database& sibling) {
    const auto key = runTask(sibling.contentKeyDao().getContentKey(world_.accountDek));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->userId, std::optional<std::string>(ReconciliationWorld::kPrincipal));
  });
  // The local-only wraps never need an upload again.
  EXPECT_EQ(world_.pendingPersonalDekIds(), std::vector<std::string>{});
  for (const crypto::DekWrapRecord& wrap : runTask(world_.keyManager().getStoredPersonalDekWraps(world_.localDek))) {
    EXPECT_EQ(wrap.metadata.value("upload_state", ""), "superseded_by_account_authority");
  }
  const auto latest = runTask(world_.storage().read("epoch_latest_kids_v1"));
  ASSERT_TRUE(latest);
  EXPECT_NE(latest->find(world_.umkKeyId), std::string::npos) << *latest;
  EXPECT_EQ(runTask(world_.coordinator().resume())->toJson(), done->toJson()) << "nothing left to do";
}

TEST_F(AccessReconciliation, ACompletedPlanIsReplacedByNewLocalOnlyMaterialAndRebasedWhenTheAccountMoves) {
  seedRows();
  const auto first = runTask(world_.coordinator().resume());
  ASSERT_EQ(first->phase(), Phase::completed);
  // Another build of this device made one more key the account never got.
  const std::string later = world_.newLocalDek();
  world_.addSealed(*world_.database(), reconciliationEpoch("n1", 11), later);
  const auto replaced = runTask(world_.coordinator().inspectAndPlan());
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->phase(), Phase::planned);
  EXPECT_EQ(replaced->fields().sourceDekIds, std::vector<std::string>{later});
  EXPECT_EQ(replaced->fields().epochIds, std::vector<std::string>{"n1"});
  ASSERT_EQ(runTask(world_.coordinator().resume())->phase(), Phase::completed);

  // The account activates another key: the completed plan is aimed at it.
  const std::string moved = world_.newAccountDek(2);
  const auto rebased = runTask(world_.coordinator().inspectAndPlan());
  ASSERT_TRUE(rebased);
  EXPECT_EQ(rebased->phase(), Phase::planned);
  EXPECT_EQ(rebased->fields().targetDekId, moved);
  EXPECT_EQ(rebased->fields().sourceDekIds, sortedCopy({later, world_.accountDek}));
  EXPECT_EQ(rebased->fields().obsoleteDekIds, std::vector<std::string>{later});
  EXPECT_EQ(runTask(world_.coordinator().resume())->phase(), Phase::completed);
  EXPECT_EQ(runTask(world_.database()->epochsDao().getEpoch("n1")).dekId, moved);
}

TEST_F(AccessReconciliation, AnOpenPlanIsReturnedWithoutAskingTheServerAgain) {
  seedRows();
  const auto planned = runTask(world_.coordinator().inspectAndPlan());
  const std::size_t asked = world_.backend().requests().size();
  auto fresh = world_.makeCoordinator();
  EXPECT_EQ(runTask(fresh->inspectAndPlan())->toJson(), planned->toJson());
  EXPECT_EQ(world_.backend().requests().size(), asked);
}

TEST_F(AccessReconciliation, ConcurrentResumesShareOneRun) {
  seedRows();
  std::vector<Task<std::optional<Journal>>> resumes;
  resumes.push_back(world_.coordinator().resume());
  resumes.push_back(world_.coordinator().resume());
  const auto results = runTask(whenAll(std::move(resumes)));
  EXPECT_EQ(results[0]->toJson(), results[1]->toJson());
  EXPECT_EQ(results[0]->phase(), Phase::completed);
  EXPECT_EQ(world_.backend().countOf("GET", "/portal/personal-dek-wraps/by-dek/"), 1u) << "one plan";
}

// --- The cases of one shape: what a first inspection or resume makes of a
// profile, and what it leaves stored.
struct ReconciliationCase {
  const char* name;
  std::function<void(ReconciliationWorld&)> arrange;
  bool resume = false;
  std::string failure;
  std::function<void(ReconciliationWorld&, const std::optional<Journal>&)> check;
};

class AccessReconciliationCases : public AccessReconciliation,
                                  public ::testing::WithParamInterface<ReconciliationCase> {};

TEST_P(AccessReconciliationCases, Outcome) {
  const ReconciliationCase& c = GetParam();
  seedRows();
  c.arrange(world_);
  std::optional<Journal> result;
  std::string failure;
  try {
    result = c.resume ? runTask(world_.coordinator().resume()) : runTask(world_.coordinator().inspectAndPlan());
  } catch (const std::exception& error) {
    failure = error.what();
  }
  EXPECT_EQ(failure, c.failure);
  EXPECT_EQ(world_.gate().inspectionComplete(), c.failure.empty() || c.resume);
  if (c.check) c.check(world_, result);
}

std::optional<Journal> storedIn(ReconciliationWorld& world) { return runTask(world.journals().read()); }

const ReconciliationCase kCases[] = {
    {"NoLocalOnlyMaterial",
     [](ReconciliationWorld& w) { w.publishDek(w.localDek); },
     false, "",
     [](ReconciliationWorld& w, const std::optional<Journal>& j) {
       EXPECT_FALSE(j);
       EXPECT_FALSE(storedIn(w));
     }},
    {"ServerKnowsTheDek",
     [](ReconciliationWorld& w) {
       w.backend().seedPersonalDekWrap({{"dek_id", w.localDek},
                                        {"umk_key_id", w.umkKeyId},
                                        {"ciphertext", "sealed"},
                                        {"metadata", nlohmann::ordered_json::object()}});
     },
     false, "",
     [](ReconciliationWorld& w, const std::optional<Journal>& j) {
       EXPECT_FALSE(j);
       EXPECT_FALSE(storedIn(w));
     }},
    {"TwoUmkKeyIds",
     [](ReconciliationWorld& w) {
       runTask(w.keyManager().setUmk(crypto::testing::filledKey(0x5a), "umk-second"));
       w.newLocalDek();
     },
     false, kManualReviewMessage,
     [](ReconciliationWorld& w, const std::optional<Journal>&) { EXPECT_FALSE(storedIn(w)); }},
    {"UnrecoverableKeyId",
     [](ReconciliationWorld& w) {
       w.backend().seedUmkWrap({{"wrap_id", "7a1c9e4b-2f6d-4e8a-b3c5-1d9f0e2a4b6c"},
                                {"key_id", "umk-account-newer"},
                                {"scope", "umk"},
                                {"wrap_type", "recovery"},
                                {"ciphertext", "sealed"},
                                {"metadata", nlohmann::ordered_json::object()}});
     },
     false, kUnrecoverableAccessKeyMessage,
     [](ReconciliationWorld& w, const std::optional<Journal>&) { EXPECT_FALSE(storedIn(w)); }},
    {"SiblingIsADirectory",
     [](ReconciliationWorld& w) {
       std::filesystem::remove(w.siblingPath());
       std::filesystem::create_directory(w.siblingPath());
     },
     false, "Profile database is not a regular file.",
     [](ReconciliationWorld& w, const std::optional<Journal>&) { EXPECT_FALSE(storedIn(w)); }},
    {"PointerMovedFourTimes",
     [](ReconciliationWorld& w) {
       runTask(w.coordinator().inspectAndPlan());
       w.backend().movePersonalDekPointerOnRequests({{"dek-x1", 2}, {"dek-x2", 3}, {"dek-x3", 4}, {"dek-x4", 5}});
     },
     true, kAuthorityChangedRepeatedlyMessage,
     [](ReconciliationWorld& w, const std::optional<Journal>&) {
       const auto j = storedIn(w);
       ASSERT_TRUE(j);
       EXPECT_EQ(j->phase(), Phase::planned);
       EXPECT_EQ(j->fields().targetDekId, "dek-x3") << "rebased after each of the first three moves";
       EXPECT_EQ(j->fields().obsoleteDekIds, std::vector<std::string>{w.localDek});
       EXPECT_EQ(w.pendingPersonalDekIds(), std::vector<std::string>{w.localDek}) << "nothing superseded";
     }},
    {"DeletedEpochUnderAnObsoleteDekLeftBehind",
     [](ReconciliationWorld& w) {
       runTask(w.coordinator().inspectAndPlan());
       w.addSealed(*w.database(), reconciliationEpoch("late", 9), w.localDek, true);
     },
     true, kReprotectionIncompleteMessage,
     [](ReconciliationWorld& w, const std::optional<Journal>&) {
       EXPECT_EQ(storedIn(w)->phase(), Phase::planned);
     }},
};

INSTANTIATE_TEST_SUITE_P(AccessReconciliation, AccessReconciliationCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReconciliationCase>& info) { return info.param.name; });

TEST_F(AccessReconciliation, ARebaseMovesTheOldTargetAmongTheSources) {
  // Two local-only DEKs; the account later activates one of them (D2).
  const std::string second = world_.newLocalDek();
  world_.addSealed(*world_.database(), reconciliationEpoch("d2", 10), second);
  seedRows();
  const auto first = runTask(world_.coordinator().inspectAndPlan());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->fields().sourceDekIds, sortedCopy({world_.localDek, second}));
  EXPECT_EQ(first->fields().obsoleteDekIds, first->fields().sourceDekIds);

  world_.backend().movePersonalDekPointerOnRequests({{second, 2}});
  const auto done = runTask(world_.coordinator().resume());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->phase(), Phase::completed);
  EXPECT_EQ(done->fields().targetDekId, second);
  EXPECT_EQ(done->fields().targetGeneration, 2);
  EXPECT_EQ(done->fields().sourceDekIds, sortedCopy({world_.localDek, world_.accountDek}));
  EXPECT_EQ(done->fields().obsoleteDekIds, std::vector<std::string>{world_.localDek});
  EXPECT_EQ(done->fields().epochIds, first->fields().epochIds);
  for (const schema::Epoch& row : world_.rowsOf(*world_.database())) {
    if (row.id == "e3") {
      EXPECT_EQ(row.dekId, world_.accountDek) << "outside the plan";
    } else if (row.id == "e1" || row.id == "e2" || row.id == "d2") {
      EXPECT_EQ(row.dekId, second) << row.id;
    }
  }
}

TEST_F(AccessReconciliation, APointerMoveDuringTheReprotectionIsFollowedToTheNewDek) {
  seedRows();
  const std::string moved = world_.newLocalDek();
  world_.publishDek(moved);
  runTask(world_.coordinator().inspectAndPlan());
  // Reads: the first attempt's observation, then the one after its
  // re-encryption, which already sees the move.
  world_.backend().movePersonalDekPointerOnRequests({{world_.accountDek, 1}, {moved, 2}});
  const auto done = runTask(world_.coordinator().resume());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->phase(), Phase::completed);
  EXPECT_EQ(done->fields().targetDekId, moved);
  for (const auto& rows : {world_.rowsOf(*world_.database()), world_.siblingRows()}) {
    for (const schema::Epoch& row : rows) {
      if (row.id == "e1" || row.id == "e2" || row.id == "s1" || row.id == "s2") {
        EXPECT_EQ(row.dekId, moved) << row.id;
        EXPECT_EQ(world_.openedTitle(row), "Work " + row.id);
      }
    }
  }
}

TEST_F(AccessReconciliation, ALockedAccountUmkAsksForAnUnlockAndKeepsThePlan) {
  seedRows();
  runTask(world_.coordinator().inspectAndPlan());
  world_.backend().seedUmkWrap({{"wrap_id", "9d2e4f6a-8b0c-4d1e-a3f5-7b9c1d3e5f70"},
                                {"key_id", "umk-not-here"},
                                {"scope", "umk"},
                                {"wrap_type", "recovery"},
                                {"ciphertext", "sealed"},
                                {"metadata", nlohmann::ordered_json::object()}});
  // Rebased to the account's newer UMK, which this device cannot open.
  EXPECT_THROW(runTask(world_.coordinator().resume()), PersonalAccessReconciliationUnlockRequired);
  EXPECT_EQ(runTask(world_.journals().read())->phase(), Phase::planned);
}

// --- A process killed after the first database was re-encrypted.

constexpr char kChildDirectory[] = "QV_RECONCILIATION_CHILD_DIR";

TEST_F(AccessReconciliation, KilledAfterTheFirstDatabaseTheNextProcessCompletes) {
  seedRows();
  runTask(world_.coordinator().inspectAndPlan());
  runTask(world_.database()->close());
  const pid_t child = qv::test::spawnSelfCase(
      "AccessReconciliationChild.ResumesUntilTheSecondDatabase",
      {std::string(kChildDirectory) + "=" + world_.directory().string(),
       "QV_RECONCILIATION_CHILD_PROFILE=" + world_.keyringProfile(),
       "QV_RECONCILIATION_CHILD_BACKEND=" + world_.backend().baseUrl()});
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 42) << "the child must stop between the databases";

  ReconciliationWorld next({.directory = world_.directory(), .keyringProfile = world_.keyringProfile(),
                            .backendUrl = world_.backend().baseUrl()});
  const std::vector<schema::Epoch> entry = next.rowsOf(*next.database());
  EXPECT_TRUE(std::none_of(entry.begin(), entry.end(), [this](const schema::Epoch& row) {
    return row.dekId == world_.localDek;
  })) << "the first database was done";
  const std::vector<schema::Epoch> sibling = next.siblingRows();
  EXPECT_TRUE(std::any_of(sibling.begin(), sibling.end(), [this](const schema::Epoch& row) {
    return row.dekId == world_.localDek;
  })) << "the second was not";
  EXPECT_EQ(runTask(next.journals().read())->phase(), Phase::planned);

  const auto done = runTask(next.coordinator().resume());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->phase(), Phase::completed);
  for (const auto& rows : {next.rowsOf(*next.database()), next.siblingRows()}) {
    for (const schema::Epoch& row : rows) {
      if (row.visibility != "private" || !row.isEncrypted) continue;
      EXPECT_EQ(row.dekId, world_.accountDek) << row.id;
      EXPECT_EQ(next.openedTitle(row), "Work " + row.id);
    }
  }
}

// Runs only as the child of the case above.
TEST(AccessReconciliationChild, ResumesUntilTheSecondDatabase) {
  const char* directory = std::getenv(kChildDirectory);
  if (directory == nullptr) GTEST_SKIP() << "runs as a child process only";
  ReconciliationWorld child({.directory = directory,
                             .keyringProfile = std::getenv("QV_RECONCILIATION_CHILD_PROFILE"),
                             .backendUrl = std::getenv("QV_RECONCILIATION_CHILD_BACKEND")});
  child.bindGate();
  // The re-encryption asks its guard before each database's run: once the
  // entry database holds nothing under a local-only key, the second one is
  // about to start.
  child.beforeGuard = [&child]() -> Task<void> {
    const std::optional<Journal> plan = co_await child.journals().read();
    const std::vector<schema::Epoch> rows = co_await child.database()->epochsDao().getEpochsIncludingDeleted();
    const bool firstDone = std::none_of(rows.begin(), rows.end(), [&plan](const schema::Epoch& row) {
      return row.dekId && plan && std::find(plan->fields().sourceDekIds.begin(), plan->fields().sourceDekIds.end(),
                                            *row.dekId) != plan->fields().sourceDekIds.end();
    });
    if (firstDone) _exit(42);
  };
  runTask(child.coordinator().resume());
  _exit(1);
}

}  // namespace
}  // namespace qv::access
