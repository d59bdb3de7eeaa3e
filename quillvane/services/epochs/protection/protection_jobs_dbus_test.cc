// Re-encryption to a new data key, the project-key backfill, the orphaned
// data-key repair and the start-up resume of the migration, over a real
// entry database file and the session's real keyring.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/async/detach.h"
#include "quillvane/local_meta_db/meta_database.h"
#include "quillvane/services/epochs/protection/epoch_migration_service.h"
#include "quillvane/services/epochs/protection/epoch_project_key_backfill_service.h"
#include "quillvane/services/epochs/protection/epoch_reencryption_service.h"
#include "quillvane/services/epochs/protection/legacy_orphaned_dek_repair_service.h"
#include "quillvane/services/epochs/protection/project_key_backfill_memory.h"
#include "quillvane/services/epochs/protection/protection_maintenance.h"
#include "quillvane/services/epochs/protection/testing/protection_world.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane_crypto/crypto_test_support.h"

namespace qv::epochs {
namespace {

using namespace std::chrono_literals;
using crypto::testing::filledKey;

Task<void> moveEnd(std::shared_ptr<schema::Database> database, std::string id) {
  schema::Epoch row = co_await database->epochsDao().getEpoch(std::move(id));
  schema::EpochEntity edited = schema::EpochsDao::toEntity(row);
  edited.end = *edited.end + std::chrono::minutes(1);
  co_await database->epochsDao().updateEpoch(std::move(edited));
}

class ProtectionJobsTest : public qv::test::ProtectionWorld {
 protected:
  void SetUp() override {
    keyManager_->addPersonalDek("old", oldKey_);
    keyManager_->addPersonalDek("new", newKey_);
  }
  // Rows 0..n-1 sealed under `dekId`; each `deletedEvery`-th soft-deleted.
  void seedSealed(int n, const std::string& dekId, const crypto::SecretKey& key, int deletedEvery = 0, int from = 0) {
    for (int i = from; i < from + n; ++i) {
      schema::EpochEntity sealed = seal(qv::test::numberedEpoch(i), dekId, key);
      sealed.title = qv::test::numberedEpoch(i).title;  // the stored project keys
      add(sealed);
      if (deletedEvery > 0 && i % deletedEvery == 0) runTask(database_->epochsDao().remove(sealed));
    }
  }
  std::shared_ptr<EpochReencryptionService> makeReencryption(Duration delay = Duration(0)) {
    EpochReencryptionCollaborators with;
    with.database = database_;
    with.keyManager = keyManager_;
    with.log = logger_;
    with.personalMutationGuard = [this]() -> Task<void> {
      if (holdRecovery_) throw LocalRecoveryPendingException("Local recovery is pending.");
      co_return;
    };
    with.privacyService = privacy_;
    with.batchDelay = delay;
    auto service = std::make_shared<EpochReencryptionService>(std::move(with));
    states_ = service->state().listen([this](const ReencryptionState& state) {
      reencryptionStates_.push_back(state);
      if (onState_) onState_(state);
    });
    return service;
  }
  std::set<std::string> idsUnder(const std::string& dekId) {
    std::set<std::string> ids;
    for (const schema::RetainedEpoch& row : stored()) {
      if (row.row.dekId == dekId) ids.insert(row.row.id);
    }
    return ids;
  }

  crypto::SecretKey oldKey_ = filledKey(0x11);
  crypto::SecretKey newKey_ = filledKey(0x22);
  bool holdRecovery_ = false;
  Subscription states_;
  std::vector<ReencryptionState> reencryptionStates_;
  std::function<void(const ReencryptionState&)> onState_;
};

// --- Re-encryption

TEST_F(ProtectionJobsTest, ReencryptionMovesEveryRowInBatchesAndPublishesEachStep) {
  seedSealed(120, "old", oldKey_, 10);
  auto service = makeReencryption();
  EXPECT_TRUE(runTask(service->reencryptEpochs("new", "old", "umk")));

  std::vector<std::pair<bool, std::int64_t>> steps;
  for (const ReencryptionState& state : reencryptionStates_) steps.emplace_back(state.isRunning, state.processed);
  EXPECT_EQ(steps, (std::vector<std::pair<bool, std::int64_t>>{{true, 0}, {true, 50}, {true, 100}, {true, 120},
                                                               {false, 120}}));
  EXPECT_EQ(idsUnder("new").size(), 120u) << "soft-deleted rows move too";
  for (const schema::RetainedEpoch& row : stored()) {
    EXPECT_EQ(opened(row).title, qv::test::numberedEpoch(std::stoi(row.row.id.substr(1))).title);
    if (row.isDeleted) {
      EXPECT_FALSE(row.row.projectKey) << row.row.id << ": a tombstone keeps no project key";
    }
  }
  EXPECT_NO_THROW(runTask(service->verifyReadable("new", idsUnder("new"))));
}

TEST_F(ProtectionJobsTest, ARowThatDoesNotOpenIsSkippedAndTheRunDoesNotReportSuccess) {
  seedSealed(2, "old", oldKey_);
  seedSealed(1, "old", filledKey(0x33), 0, 2);  // labelled "old", sealed under another key
  auto service = makeReencryption();
  EXPECT_FALSE(runTask(service->reencryptEpochs("new", "old", "umk")));
  EXPECT_EQ(service->lastState(), (ReencryptionState{false, 3, 2, "Re-encryption incomplete: updated 2 of 3 selected epochs"}));
  EXPECT_TRUE(sink_->contains("Failed to re-encrypt epoch e0002"));
  EXPECT_EQ(idsUnder("old"), (std::set<std::string>{"e0002"}));
  EXPECT_ANY_THROW(runTask(service->verifyReadable("old", {"e0002"})));
}

TEST_F(ProtectionJobsTest, WithRequireCompleteAConcurrentEditFailsTheRunAndKeepsEarlierBatches) {
  seedSealed(120, "old", oldKey_);
  auto service = makeReencryption(50ms);
  onState_ = [this](const ReencryptionState& state) {
    if (state.processed != 50 || !state.isRunning) return;
    onState_ = nullptr;
    detach(moveEnd(database_, "e0080"));
  };
  std::string message;
  try {
    runTask(service->reencryptEpochs("new", "old", "umk", {.requireComplete = true}));
  } catch (const std::exception& error) {
    message = error.what();
  }
  EXPECT_EQ(message, "Epoch e0080 changed during re-encryption; preserving the newer row");
  EXPECT_EQ(idsUnder("new").size(), 50u);
  EXPECT_EQ(service->lastState(), (ReencryptionState{false, 120, 50, message}));
  EXPECT_EQ(runTask(database_->epochsDao().getEpoch("e0080")).dekId, "old") << "the edit is kept";
}

TEST_F(ProtectionJobsTest, AHoldMidRunIsPublishedAsNotRunningSoALaterRunIsAccepted) {
  seedSealed(120, "old", oldKey_);
  auto service = makeReencryption();
  onState_ = [this](const ReencryptionState& state) {
    if (state.processed == 50 && state.isRunning) holdRecovery_ = true;
  };
  EXPECT_THROW(runTask(service->reencryptEpochs("new", "old", "umk")), LocalRecoveryPendingException);
  EXPECT_FALSE(service->lastState().isRunning);
  EXPECT_FALSE(sink_->contains("Re-encryption failed")) << "a hold is not a failure";
  onState_ = nullptr;
  holdRecovery_ = false;
  EXPECT_TRUE(runTask(service->reencryptEpochs("new", "old", "umk")));
  EXPECT_EQ(service->lastState().total, 70);
  EXPECT_EQ(idsUnder("new").size(), 120u);
}

TEST_F(ProtectionJobsTest, ArgumentsAreCheckedBeforeAnythingIsPublished) {
  auto service = makeReencryption();
  EXPECT_THROW(runTask(service->reencryptEpochs("new", "old", "xx")), crypto::ArgumentError);
  EXPECT_THROW(runTask(service->reencryptEpochs("old", "old", "umk")), crypto::ArgumentError);
  EXPECT_THROW(runTask(service->reencryptEpochs("new", "old", "tk")), crypto::ArgumentError);
  EXPECT_TRUE(reencryptionStates_.empty());
  EXPECT_TRUE(runTask(service->reencryptEpochs("new", "old", "umk")));
  EXPECT_EQ(reencryptionStates_, (std::vector<ReencryptionState>{{false, 0, 0, std::nullopt}}));
}

// --- Project-key backfill

TEST_F(ProtectionJobsTest, BackfillWritesGroupsInTransactionsCountsLockedRowsAndKeepsAnEdit) {
  seedPlaintext(120);
  seedSealed(2, "unknown", filledKey(0x44), 0, 200);
  runTask(database_->connection().update("UPDATE epochs SET project_key = NULL, project_key_canonical = NULL"));
  std::shared_ptr<EpochProjectKeyBackfillService> backfill;
  int guardCalls = 0;
  SessionCheck guard = [&]() -> Task<void> {
    if (++guardCalls != 2) co_return;  // the first group's flush
    co_await backfill->backfillMissingProjectKeys();
    schema::EpochEntity edited = qv::test::numberedEpoch(3);
    edited.title = "Other@elsewhere";
    co_await database_->epochsDao().updateEpoch(edited);
  };
  backfill = std::make_shared<EpochProjectKeyBackfillService>(
      EpochProjectKeyBackfillCollaborators{database_, keyManager_, privacy_, guard, logger_});
  int commits = 0;
  Subscription updates = database_->connection().tableUpdates().listen([&](const std::set<std::string>& tables) {
    if (tables.contains("epochs")) ++commits;
  });
  runTask(backfill->backfillMissingProjectKeys());

  EXPECT_EQ(commits, 4) << "the edit, then three groups of 50, 50 and 20";
  EXPECT_EQ(linesWith("[RECOVERY_STAGE]"),
            (std::vector<std::string>{
                "[RECOVERY_STAGE] event=projectBackfillFinished outcome=skipped_already_running updated_count=0 "
                "skipped_locked_count=0 failed_count=0",
                "[RECOVERY_STAGE] event=projectBackfillFinished outcome=returned updated_count=119 "
                "skipped_locked_count=2 failed_count=0",
            }));
  EXPECT_EQ(runTask(database_->epochsDao().getEpoch("e0003")).projectKey, "Other") << "the edit wins";
  EXPECT_EQ(runTask(database_->epochsDao().getEpoch("e0004")).projectKeyCanonical, "project 4");
  EXPECT_FALSE(runTask(database_->epochsDao().getEpoch("e0200")).projectKey) << "a locked row is not written";
}

// A start-up pass opens each sealed row once: what it found needing nothing
// is remembered in the profile's meta database, so the next start (a new
// meta database and key manager on the same files) opens only rows that are
// new, changed or could not be opened before.
TEST_F(ProtectionJobsTest, ASecondStartOpensOnlySealedRowsThatChangedOrCouldNotBeOpened) {
  for (int i = 0; i < 30; ++i) {
    schema::EpochEntity plain = qv::test::numberedEpoch(i);
    plain.title = "Plain " + std::to_string(i);  // no project key to derive
    add(seal(plain, "old", oldKey_));
  }
  seedSealed(2, "unknown", filledKey(0x44), 0, 200);
  runTask(database_->connection().update("UPDATE epochs SET project_key = NULL, project_key_canonical = NULL"));
  const std::filesystem::path metaFile = dir_.file("meta.sqlite");
  auto startWith = [&](std::shared_ptr<keys::EpochKeyManager> keys) {
    auto meta = std::make_shared<MetaDatabase>(metaFile);
    EpochProjectKeyBackfillService backfill(EpochProjectKeyBackfillCollaborators{
        database_, keys, EpochPrivacyService::overKeyManager(keys), []() -> Task<void> { co_return; }, logger_,
        std::make_shared<ProjectKeyBackfillMemory>(meta)});
    sink_->lines.clear();
    runTask(backfill.backfillMissingProjectKeys());
    const sqlite::Rows remembered =
        runTask(meta->database().select("SELECT COUNT(*) AS n FROM project_key_backfill_checked"));
    runTask(meta->close());
    return std::make_pair(linesWith("[RECOVERY_STAGE]").back(), remembered.front().getInt("n"));
  };
  auto counts = [](int updated, int locked) {
    return "[RECOVERY_STAGE] event=projectBackfillFinished outcome=returned updated_count=" + std::to_string(updated) +
           " skipped_locked_count=" + std::to_string(locked) + " failed_count=0";
  };
  EXPECT_EQ(startWith(keyManager_), std::make_pair(counts(0, 2), std::int64_t{30}));

  // A key manager that holds none of the data keys: a row it had to open
  // would count as locked, and only the two that were locked before do.
  auto keyless = std::make_shared<keys::EpochKeyManager>(storage_, logger_,
                                                         keys::EpochKeyManagerOptions{.database = database_});
  EXPECT_EQ(startWith(keyless), std::make_pair(counts(0, 2), std::int64_t{30}));

  // A row sealed again with a title that gives a key is opened and written;
  // it and a deleted row are forgotten.
  schema::EpochEntity renamed = qv::test::numberedEpoch(5);
  renamed.title = "Renamed@work";
  runTask(database_->epochsDao().updateEpoch(seal(renamed, "old", oldKey_)));
  runTask(database_->epochsDao().remove(qv::test::numberedEpoch(6)));
  EXPECT_EQ(startWith(keyManager_), std::make_pair(counts(1, 2), std::int64_t{28}));
  EXPECT_EQ(runTask(database_->epochsDao().getEpoch("e0005")).projectKey, "Renamed");
  EXPECT_EQ(startWith(keyless), std::make_pair(counts(0, 2), std::int64_t{28}));
}

TEST_F(ProtectionJobsTest, ATitleGivesAProjectKeyOnlyWithTextBeforeItsFirstAt) {
  for (const auto& [title, derivable] : std::vector<std::pair<std::string, bool>>{
           {"Alpha@x", true}, {"  Beta  @x@y", true}, {"@start", false}, {"   @x", false}, {"no key", false}}) {
    EXPECT_EQ(hasDerivableProjectKey(title), derivable) << title;
  }
}

// --- Orphaned data-key repair

class OrphanRepairTest : public ProtectionJobsTest {
 protected:
  LegacyOrphanedDekRepairResult repairWith(std::optional<std::string> active) {
    reencryption_ = makeReencryption();
    LegacyOrphanedDekRepairCollaborators with;
    with.database = database_;
    with.activePersonalDekIdProvider = [active]() -> Task<std::optional<std::string>> { co_return active; };
    with.reencrypt = [this](std::string orphaned, std::string activeId) -> Task<bool> {
      calls_.push_back(orphaned);
      co_return co_await reencryption_->reencryptEpochs(std::move(activeId), std::move(orphaned), "umk");
    };
    with.log = logger_;
    LegacyOrphanedDekRepairService repair(std::move(with));
    return runTask(repair.repair());
  }
  std::shared_ptr<EpochReencryptionService> reencryption_;
  std::vector<std::string> calls_;
};

TEST_F(OrphanRepairTest, WithoutOrphanedKeysNothingIsRepaired) {
  runTask(database_->contentKeyDao().addContentKey("personal", "old", {.userId = "u1"}));
  seedSealed(3, "old", oldKey_);
  const LegacyOrphanedDekRepairResult result = repairWith("new");
  EXPECT_EQ(result.status, LegacyOrphanedDekRepairStatus::noRepairNeeded);
  EXPECT_TRUE(result.orphanedDekIds.empty());
}

TEST_F(OrphanRepairTest, OrphanedKeysMoveToTheActiveKeyAndTheActiveOneIsLeftAlone) {
  seedSealed(3, "old", oldKey_, 2);
  seedSealed(2, "new", newKey_, 0, 3);
  const LegacyOrphanedDekRepairResult result = repairWith("new");
  EXPECT_EQ(result.status, LegacyOrphanedDekRepairStatus::repaired);
  EXPECT_EQ(result.orphanedDekIds, (std::set<std::string>{"old", "new"}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"old"}));
  EXPECT_TRUE(sink_->contains("[CRYPTO REPAIR] Re-encrypted orphaned migration DEKs old,new to active DEK new"));
  EXPECT_EQ(idsUnder("new").size(), 5u);
}

TEST_F(OrphanRepairTest, NoActiveKeyOrARowLeftBehindBlocksTheRepair) {
  seedSealed(2, "old", oldKey_);
  EXPECT_EQ(repairWith(std::nullopt).status, LegacyOrphanedDekRepairStatus::blocked);
  EXPECT_TRUE(calls_.empty());
  seedSealed(1, "old", filledKey(0x55), 0, 2);  // does not open
  const LegacyOrphanedDekRepairResult result = repairWith("new");
  EXPECT_EQ(result.status, LegacyOrphanedDekRepairStatus::blocked) << "a skipped row is not repaired";
  EXPECT_EQ(idsUnder("old"), (std::set<std::string>{"e0002"}));
}

// --- Start-up resume of the migration

TEST_F(ProtectionJobsTest, TheStartUpResumeStartsOnlyWithProtectionOnAndAnUnlockedKey) {
  seedPlaintext(3);
  EpochMigrationCollaborators with;
  with.database = database_;
  with.keyManager = keyManager_;
  with.log = logger_;
  with.privacyService = privacy_;
  with.batchPause = Duration(0);
  auto migration = std::make_shared<EpochMigrationService>(std::move(with));
  runTask(autoResumeLocalProtectionMigration(keyManager_, logger_, migration, [] { return false; }));
  EXPECT_TRUE(sink_->contains("[MIGRATION] Startup auto-resume skipped: data protection is not enabled"));
  runTask(autoResumeLocalProtectionMigration(keyManager_, logger_, migration, [] { return true; }));
  EXPECT_TRUE(sink_->contains("[MIGRATION] Startup auto-resume skipped: no unlocked UMK available"));
  personalKey();
  runTask(autoResumeLocalProtectionMigration(keyManager_, logger_, migration, [] { return true; }));
  EXPECT_TRUE(sink_->contains("[MIGRATION] Startup auto-resume triggered for 3 plaintext epoch(s)"));
  spinUntil([&] { return !migration->state().isRunning; });
  EXPECT_EQ(runTask(migration->countPlaintextEpochs()), 0);
  runTask(autoResumeLocalProtectionMigration(keyManager_, logger_, migration, [] { return true; }));
  EXPECT_TRUE(sink_->contains("[MIGRATION] Startup auto-resume skipped: no plaintext epochs remain"));
}

}  // namespace
}  // namespace qv::epochs
