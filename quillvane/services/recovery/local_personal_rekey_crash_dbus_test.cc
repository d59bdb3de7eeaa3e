// A completion killed at each durable step: what the next process finds.
// The child runs the re-key over the parent's folder and keyring entries
// until its storage kills it at the chosen hold write; the parent then opens
// the same profile afresh and reads the hold, the active UMK, the hold's
// verdict on the history and whether every private Epoch opens.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "quillvane/services/recovery/personal_history_checkpoint.h"
#include "quillvane/services/recovery/testing/rekey_world.h"
#include "testing/fakes/spawn_self.h"
#include "testing/fakes/temp_dir.h"

namespace qv::recovery {
namespace {

using test::HoldWatchingStorage;
using test::RekeyWorld;
using Status = recovery_hold::LocalRecoveryHistoryReconstructionStatus;

constexpr char kChildVariable[] = "QV_REKEY_CRASH_CHILD";

void seed(RekeyWorld& world) {
  world.unlock();
  world.addSealed("p-1", 0);
  world.addSealed("p-2", 10, /*deleted=*/true);
  world.addPlain("p-3", 20);
  world.addTeamSealed("t-1", 30);
}

// "<root>\n<profile>\n<kill-before|kill-after>\n<phase>"
TEST(RekeyCrashChild, CompletesUntilKilled) {
  const char* childPlan = std::getenv(kChildVariable);
  if (!childPlan) GTEST_SKIP() << "only as the child of RekeyCrash";
  std::istringstream in(childPlan);
  std::string root, profile, when, phase;
  std::getline(in, root);
  std::getline(in, profile);
  std::getline(in, when);
  std::getline(in, phase);
  RekeyWorld world("data", profile, std::filesystem::path(root));
  seed(world);
  LocalPersonalRekeyPreparation preparation = runTask(world.orchestrator->preparePersonalRekey());
  world.storage->arm(when == "kill-before" ? HoldWatchingStorage::Trap::killBefore : HoldWatchingStorage::Trap::killAfter,
                     test::holdStateWrite(phase));
  runTask(world.orchestrator->completePersonalRekey(std::move(preparation)));
  FAIL() << "the completion ran past its kill point";
}

struct KillPoint {
  const char* name;
  const char* when;
  const char* phase;
  std::string heldPhase;
  bool candidateActive;
  Status history;
  bool rowsReencrypted;
};

TEST(RekeyCrash, ANewProcessFindsAConsistentStateAtEveryKillPoint) {
  const std::vector<KillPoint> points = {
      {"after staging", "kill-after", "staging_candidate", "staging_candidate", false, Status::sourceHistory, false},
      {"after candidate preparation", "kill-after", "candidate_prepared", "candidate_prepared", true,
       Status::candidatePreparedSourceHistory, false},
      // The candidate checkpoint was recorded but SQLite rolled the rows back.
      {"inside the transaction", "kill-after", "candidate_prepared+checkpoint", "candidate_prepared", true,
       Status::candidatePreparedSourceHistory, false},
      // The rows are committed, the mark is not: the hold tells it apart.
      {"after the commit", "kill-before", "local_history_committed+checkpoint", "candidate_prepared", true,
       Status::candidateCommitInterrupted, true},
      {"after the mark", "kill-after", "local_history_committed+checkpoint", "local_history_committed", true,
       Status::candidateHistoryCommitted, true},
  };
  for (const KillPoint& point : points) {
    SCOPED_TRACE(point.name);
    ::qv::test::TempDir root;
    const std::string profile = "p_" + generateUuidV4();
    const std::string childPlan = root.path().string() + "\n" + profile + "\n" + point.when + "\n" + point.phase;
    const pid_t child = ::qv::test::spawnSelfCase("RekeyCrashChild.CompletesUntilKilled",
                                                  {std::string(kChildVariable) + "=" + childPlan});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << WEXITSTATUS(status);

    RekeyWorld world("data", profile, root.path());
    const recovery_hold::LocalRecoveryPendingInspection inspection = runTask(world.hold->inspect());
    ASSERT_TRUE(inspection.state.has_value());
    const recovery_hold::LocalRecoveryPendingState& state = *inspection.state;
    EXPECT_EQ(recovery_hold::storedTextOf(state.phase), point.heldPhase);

    const std::optional<keys::ResolvedKey> umk = runTask(world.keyManager->resolveUmk());
    ASSERT_TRUE(umk.has_value());
    EXPECT_EQ(umk->keyId, point.candidateActive ? state.candidateUmkKeyId : state.sourceUmkKeyId);

    const std::string current =
        runTask(PersonalHistoryCheckpointCalculator::calculate(test::kPrincipal, *world.database)).digest;
    EXPECT_EQ(runTask(world.hold->reconstructHistory(current)).status, point.history);

    // Every private Epoch opens with the keys the hold keeps for its side.
    const recovery_hold::LocalRecoveryPendingKeyBundle bundle =
        runTask(world.hold->readPendingBundleForRecovery(state.operationId));
    for (const schema::RetainedEpoch& row :
         runTask(schema::readRetainedEpochsWithIds(*world.database, {"p-1", "p-2", "p-3"}))) {
      const schema::EpochEntity stored = schema::EpochsDao::toEntity(row.row);
      if (!stored.isEncrypted) {
        EXPECT_FALSE(point.rowsReencrypted) << row.row.id;
        continue;
      }
      std::optional<crypto::SecretKey> key;
      if (point.rowsReencrypted) {
        EXPECT_EQ(stored.dekId, bundle.candidatePersonalDekId) << row.row.id;
        key = bundle.candidatePersonalDek;
      } else {
        for (const auto& [dekId, dek] : bundle.sourceRecordDeks) {
          if (stored.dekId == dekId) key = dek;
        }
      }
      ASSERT_TRUE(key.has_value()) << row.row.id;
      EXPECT_EQ(runTask(world.privacy->decryptWithResolvedKey(stored, *key)).title, "Work on " + row.row.id);
    }
  }
}

}  // namespace
}  // namespace qv::recovery
