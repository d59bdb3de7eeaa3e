// The local Personal re-key over real files and the session's real keyring:
// what the preparation writes (only a verified backup) and refuses, and what
// the completion changes, in which order, and what each failure leaves.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/async/run.h"
#include "base/fs/atomic_file.h"
#include "base/ids/sha256.h"
#include "quillvane/services/backup/desktop_state_backup_codec.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane/services/recovery/personal_history_checkpoint.h"
#include "quillvane/services/recovery/testing/rekey_world.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/sync/base64.h"
#include "sql/sqlite/connection.h"

namespace qv::recovery {
namespace {

using test::RekeyWorld;
using Phase = recovery_hold::LocalRecoveryPendingPhase;

std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no failure)";
}

// A profile with three private Epochs (one soft-deleted, one in plaintext)
// and a team Epoch this device cannot open.
class RekeyFixture : public ::testing::Test {
 protected:
  explicit RekeyFixture(std::string dataFolder = "data") : world_(std::move(dataFolder)) {}

  void seedProfile() {
    world_.unlock();
    world_.addSealed("p-1", 0);
    world_.addSealed("p-2", 10, /*deleted=*/true);
    world_.addPlain("p-3", 20);
    world_.addTeamSealed("t-1", 30);
  }
  LocalPersonalRekeyPreparation prepare() { return runTask(world_.orchestrator->preparePersonalRekey()); }
  LocalPersonalRekeyResult complete(LocalPersonalRekeyPreparation preparation) {
    return runTask(world_.orchestrator->completePersonalRekey(std::move(preparation)));
  }
  backup::DesktopStateBackupPayload openBackup(const LocalPersonalRekeyPreparation& preparation) {
    const backup::DesktopStateBackupCodec codec;
    return codec.decrypt(readFile(preparation.backupPath()), preparation.accessCode().view());
  }
  recovery_hold::LocalRecoveryPendingInspection inspect() { return runTask(world_.hold->inspect()); }
  std::string checkpointNow() {
    return runTask(PersonalHistoryCheckpointCalculator::calculate(test::kPrincipal, *world_.database)).digest;
  }

  RekeyWorld world_;
};

// --- Preparation

class RekeyPreparation : public RekeyFixture {};

TEST_F(RekeyPreparation, WritesOneVerifiedBackupThatOpensWithTheAccessCode) {
  seedProfile();
  runTask(world_.preferences->setString(kSyncPathPreference, "/srv/shared"));
  const std::string checkpoint = checkpointNow();
  const auto entryRowsBefore = world_.rawRows("private");

  const LocalPersonalRekeyPreparation preparation = prepare();

  EXPECT_EQ(preparation.personalRecordCount(), 3);
  EXPECT_EQ(preparation.teamRecordCount(), 1);
  EXPECT_EQ(preparation.sourceHistoryCheckpoint(), checkpoint);
  EXPECT_EQ(preparation.sourcePersonalDekIds(), std::vector<std::string>{world_.activeDekId()});
  EXPECT_EQ(preparation.activePersonalDekId(), world_.activeDekId());
  EXPECT_TRUE(std::regex_match(std::string(preparation.accessCode().view()),
                               std::regex("([A-Z2-7]{4}-){12}[A-Z2-7]{4}")));

  ASSERT_EQ(world_.backups().size(), 1u);
  const std::filesystem::path file = world_.backups().front();
  EXPECT_EQ(file.string(), preparation.backupPath());
  EXPECT_EQ(file.parent_path(), world_.dataRoot() / "backups");
  EXPECT_TRUE(std::regex_match(file.filename().string(),
                               std::regex(R"(before-personal-rekey-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}(\d{3})?Z\.qvbackup)")));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const recovery_hold::LocalRecoverySourceSnapshot& snapshot = preparation.sourceSnapshot();
  EXPECT_EQ(snapshot.artifactSha256, sha256Hex(readFile(file)));
  EXPECT_EQ(snapshot.sourceHistoryCheckpoint, checkpoint);
  EXPECT_EQ(snapshot.format, "quillvane-desktop-state-backup.v2");
  EXPECT_TRUE(snapshot.verifiedReadable);
  EXPECT_TRUE(isUuidV4(snapshot.backupId));

  const backup::DesktopStateBackupPayload payload = openBackup(preparation);
  EXPECT_EQ(payload.profileId, world_.profileId());
  EXPECT_EQ(payload.appLocalDir, world_.profileDir().string());
  EXPECT_EQ(payload.notes, (std::vector<std::string>{"Created automatically before a local personal re-key.",
                                                     "The new Access Code is also the backup passphrase.",
                                                     "Team records and Team Access were not changed by the re-key.",
                                                     "SQLite files are consistent live snapshots without WAL/SHM files."}));
  EXPECT_FALSE(payload.syncRootPath.has_value());
  EXPECT_TRUE(payload.syncFiles.empty());
  EXPECT_EQ(payload.preferences.value(kSyncPathPreference, ""), "/srv/shared");
  EXPECT_FALSE(payload.secureStorage.empty());
  std::vector<std::string> paths;
  for (const backup::BackupFileEntry& entry : payload.files) paths.push_back(entry.relativePath);
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "local.sqlite"), 1);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "meta.sqlite"), 1);
  for (const std::string& path : paths) {
    EXPECT_EQ(path.find("-wal"), std::string::npos) << path;
    EXPECT_EQ(path.find("-shm"), std::string::npos) << path;
  }

  // The entry database's copy is a whole database with every private row.
  for (const backup::BackupFileEntry& entry : payload.files) {
    if (entry.relativePath != "local.sqlite") continue;
    const std::filesystem::path copy = world_.temporary() / "restored.sqlite";
    writeFileAtomically(copy, schema::base64Decode(entry.bytesBase64));
    sqlite::Connection restored = sqlite::Connection::open(copy);
    const sqlite::Rows rows = restored.query("SELECT * FROM epochs WHERE visibility = 'private' ORDER BY id");
    std::vector<std::vector<sql::Value>> values;
    for (const sqlite::Row& row : rows) values.push_back(row.values());
    EXPECT_EQ(values, entryRowsBefore);
    std::filesystem::remove(copy);
  }

  // Nothing else changed; the code is nowhere but in the preparation.
  EXPECT_EQ(world_.rawRows("private"), entryRowsBefore);
  EXPECT_EQ(inspect().reason, recovery_hold::LocalRecoveryBlockerReason::none);
  EXPECT_TRUE(world_.temporaryLeftovers().empty());
  const std::string code(preparation.accessCode().view());
  EXPECT_EQ(readFile(file).find(code), std::string::npos);
  for (const std::string& line : world_.log().lines) EXPECT_EQ(line.find(code), std::string::npos) << line;
}

TEST_F(RekeyPreparation, RefusalsChangeNothingAndLeaveNoFile) {
  struct Case {
    const char* name;
    std::function<void(RekeyWorld&)> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"signed out", [](RekeyWorld& w) { w.authenticated = false; },
       "Local personal re-key requires an active authenticated profile."},
      {"no hold store",
       [](RekeyWorld& w) {
         auto with = w.collaborators();
         with.holdStore = nullptr;
         w.orchestrator = std::make_unique<LocalPersonalCryptoResetOrchestrator>(std::move(with));
       },
       "Profile-scoped recovery-pending storage is unavailable."},
      {"blank principal",
       [](RekeyWorld& w) {
         auto with = w.collaborators();
         with.canonicalPrincipalId = "  ";
         w.orchestrator = std::make_unique<LocalPersonalCryptoResetOrchestrator>(std::move(with));
       },
       "Canonical principal identity is required for Personal recovery."},
      {"no secure storage for the backup",
       [](RekeyWorld& w) {
         auto with = w.collaborators();
         with.profileSecureStorage = nullptr;
         w.orchestrator = std::make_unique<LocalPersonalCryptoResetOrchestrator>(std::move(with));
       },
       "Profile backup is not available in this context."},
      {"a deleted record whose key is gone",
       [](RekeyWorld& w) {
         schema::EpochEntity lost = RekeyWorld::plainEpoch("p-lost", 40);
         lost = runTask(w.privacy->encrypt("dek-unknown", lost, crypto::SecretKey(crypto::Bytes(32, 7))));
         runTask(w.database->epochsDao().addEpoch(lost));
         runTask(w.database->epochsDao().remove(lost));
       },
       "Personal record p-lost cannot be decrypted (sourceUnavailable). No local state was changed."},
  };
  for (const Case& c : cases) {
    RekeyWorld world;
    world.unlock();
    world.addSealed("p-1", 0);
    world.addTeamSealed("t-1", 30);
    c.arrange(world);
    const auto rows = world.rawRows("private");
    EXPECT_EQ(failureOf([&] { runTask(world.orchestrator->preparePersonalRekey()); }), c.message) << c.name;
    EXPECT_TRUE(world.backups().empty()) << c.name;
    EXPECT_TRUE(world.temporaryLeftovers().empty()) << c.name;
    EXPECT_EQ(world.rawRows("private"), rows) << c.name;
    EXPECT_EQ(runTask(world.hold->inspect()).reason, recovery_hold::LocalRecoveryBlockerReason::none) << c.name;
  }
}

TEST_F(RekeyPreparation, APendingHoldRefusesWithTheHoldsOwnException) {
  seedProfile();
  complete(prepare());
  EXPECT_THROW(prepare(), LocalRecoveryPendingException);
  EXPECT_EQ(world_.backups().size(), 1u);
}

TEST_F(RekeyPreparation, AProfileWithoutKeysIsNotUnlocked) {
  EXPECT_EQ(failureOf([&] { prepare(); }), "Personal Access is not unlocked on this device.");
}

TEST_F(RekeyPreparation, ARecordWhoseKeyIsNoLocalContentKeyIsIncompleteMetadata) {
  seedProfile();
  runTask(world_.database->connection().customStatement("DELETE FROM content_keys"));
  EXPECT_EQ(failureOf([&] { prepare(); }),
            "Personal key authority metadata is incomplete. No local state was changed.");
  EXPECT_TRUE(world_.backups().empty());
}

TEST_F(RekeyPreparation, NoPersonalRecordsStillNeedsTheActiveKey) {
  world_.unlock();
  world_.addTeamSealed("t-1", 0);
  const LocalPersonalRekeyPreparation preparation = prepare();
  EXPECT_EQ(preparation.personalRecordCount(), 0);
  EXPECT_EQ(preparation.teamRecordCount(), 1);
  EXPECT_EQ(preparation.sourceRecordDekIds(), std::vector<std::string>{world_.activeDekId()});
}

// An older Personal DEK that no record uses is still one the server holds;
// its raw key goes into the hold, or the candidate could never be staged.
TEST_F(RekeyPreparation, AnOlderKeyNoRecordUsesIsKeptBesideTheActiveOne) {
  world_.unlock();
  runTask(world_.keyManager->createPersonalDek(true));
  world_.addSealed("p-1", 0);
  const auto keys = runTask(world_.database->contentKeyDao().getLocalPersonalContentKeys());
  ASSERT_EQ(keys.size(), 2u);
  std::vector<std::string> both = {keys[0].id, keys[1].id};
  std::sort(both.begin(), both.end());
  const LocalPersonalRekeyPreparation preparation = prepare();
  EXPECT_EQ(preparation.sourceRecordDekIds(), both);
  EXPECT_EQ(preparation.sourcePersonalDekIds(), both);
}

// A failure after the copies were taken removes them; one after the write
// leaves only the backup file.
TEST_F(RekeyPreparation, NoTemporaryCopyOutlivesAFailure) {
  seedProfile();
  runTask(world_.meta->close());
  EXPECT_NE(failureOf([&] { prepare(); }), "(no failure)");
  EXPECT_TRUE(world_.temporaryLeftovers().empty());
  EXPECT_TRUE(world_.backups().empty());

  RekeyWorld other;
  other.unlock();
  other.addSealed("p-1", 0);
  // The hold belongs to another profile than the directory: the backup's
  // read-back check refuses it.
  auto with = other.collaborators();
  with.holdStore = std::make_shared<recovery_hold::LocalRecoveryPendingStateStore>("p_" + generateUuidV4(), other.storage);
  other.orchestrator = std::make_unique<LocalPersonalCryptoResetOrchestrator>(std::move(with));
  EXPECT_EQ(failureOf([&] { runTask(other.orchestrator->preparePersonalRekey()); }),
            "Backup belongs to a different local profile");
  EXPECT_TRUE(other.temporaryLeftovers().empty());
  EXPECT_EQ(other.backups().size(), 1u);
}

TEST_F(RekeyPreparation, TwoPreparationsGiveTwoCodesAndOnlyTheLatestCompletes) {
  seedProfile();
  LocalPersonalRekeyPreparation first = prepare();
  const std::string firstCode(first.accessCode().view());
  LocalPersonalRekeyPreparation second = prepare();
  EXPECT_NE(std::string(second.accessCode().view()), firstCode);
  EXPECT_NE(first.backupPath(), second.backupPath());
  EXPECT_EQ(world_.backups().size(), 2u);
  EXPECT_FALSE(first.isLive());
  EXPECT_TRUE(first.accessCode().empty());

  EXPECT_EQ(failureOf([&] { complete(first); }),
            "Personal records changed after re-key preparation. Start the preparation again.");
  EXPECT_EQ(inspect().reason, recovery_hold::LocalRecoveryBlockerReason::none);
  EXPECT_EQ(complete(second).reencryptedPersonalRecords, 3);
  EXPECT_FALSE(second.isLive());
}

class RekeyPreparationApostrophe : public RekeyFixture {
 protected:
  RekeyPreparationApostrophe() : RekeyFixture("O'Brien's data") {}
};

TEST_F(RekeyPreparationApostrophe, APathWithAnApostropheIsCopiedWhole) {
  seedProfile();
  const LocalPersonalRekeyPreparation preparation = prepare();
  const backup::DesktopStateBackupPayload payload = openBackup(preparation);
  bool found = false;
  for (const backup::BackupFileEntry& entry : payload.files) {
    if (entry.relativePath == "local.sqlite") found = !entry.bytesBase64.empty();
  }
  EXPECT_TRUE(found);
  EXPECT_NE(preparation.backupPath().find("O'Brien's data"), std::string::npos);
}

// --- Completion

class RekeyCompletion : public RekeyFixture {};

TEST_F(RekeyCompletion, ReencryptsEveryPersonalRecordAndLeavesTheHoldCommitted) {
  seedProfile();
  runTask(world_.preferences->setBool(kHttpSyncEnabledPreference, true));
  runTask(world_.preferences->setString(kSyncPathPreference, (world_.temporary() / "shared").string()));
  const auto teamBefore = world_.rawRows("team");
  const std::string sourceUmk = runTask(world_.keyManager->resolveUmk())->keyId;
  LocalPersonalRekeyPreparation preparation = prepare();
  const std::vector<std::string> sourceDeks = preparation.sourceRecordDekIds();

  const LocalPersonalRekeyResult result = complete(std::move(preparation));

  EXPECT_EQ(result.reencryptedPersonalRecords, 3);
  EXPECT_FALSE(result.syncCleanupIncomplete);
  EXPECT_EQ(world_.storage->phases, (std::vector<std::string>{"staging_candidate", "candidate_prepared",
                                                              "candidate_prepared+checkpoint",
                                                              "local_history_committed+checkpoint"}));
  const recovery_hold::LocalRecoveryPendingInspection inspection = inspect();
  ASSERT_TRUE(inspection.state.has_value());
  const recovery_hold::LocalRecoveryPendingState& state = *inspection.state;
  EXPECT_EQ(state.phase, Phase::localHistoryCommitted);
  EXPECT_EQ(state.sourceUmkKeyId, sourceUmk);
  EXPECT_EQ(state.sourceRecordDekIds, sourceDeks);
  EXPECT_EQ(state.candidateHistoryCheckpoint, checkpointNow());
  EXPECT_TRUE(state.priorSyncConfiguration.httpEnabled);
  EXPECT_TRUE(state.priorSyncConfiguration.filesystemEnabled);
  EXPECT_EQ(state.priorSyncConfiguration.filesystemRoot, (world_.temporary() / "shared").string());

  // Sync off, the governor stopped, encryption on for the recovery.
  EXPECT_FALSE(world_.settings->isHttpSyncEnabled());
  EXPECT_EQ(world_.settings->getSyncRoot(), "");
  EXPECT_EQ(world_.governorStops, 1);
  EXPECT_EQ(world_.preferences->getBool(kEncryptionEnabledPreference), true);

  // The candidate is the key manager's UMK; every private row opens with the
  // candidate data key of the hold's bundle, and the team row is untouched.
  EXPECT_EQ(runTask(world_.keyManager->resolveUmk())->keyId, state.candidateUmkKeyId);
  const recovery_hold::LocalRecoveryPendingKeyBundle bundle =
      runTask(world_.hold->readPendingBundleForRecovery(state.operationId));
  ASSERT_TRUE(bundle.candidatePersonalDek.has_value());
  ASSERT_EQ(bundle.candidatePersonalDekId, state.candidatePersonalDekId);
  std::vector<schema::RetainedEpoch> rows =
      runTask(schema::readRetainedEpochsWithIds(*world_.database, {"p-1", "p-2", "p-3"}));
  ASSERT_EQ(rows.size(), 3u);
  for (const schema::RetainedEpoch& row : rows) {
    const schema::EpochEntity stored = schema::EpochsDao::toEntity(row.row);
    EXPECT_TRUE(stored.isEncrypted) << row.row.id;
    EXPECT_EQ(stored.dekId, state.candidatePersonalDekId) << row.row.id;
    const schema::EpochEntity opened = runTask(world_.privacy->decryptWithResolvedKey(stored, *bundle.candidatePersonalDek));
    EXPECT_EQ(opened.title, "Work on " + row.row.id);
    EXPECT_EQ(opened.body, "note of " + row.row.id);
  }
  EXPECT_TRUE(rows[1].isDeleted);
  EXPECT_EQ(world_.rawRows("team"), teamBefore);

  const auto reconstruction = runTask(world_.hold->reconstructHistory(checkpointNow()));
  EXPECT_EQ(reconstruction.status, recovery_hold::LocalRecoveryHistoryReconstructionStatus::candidateHistoryCommitted);

  const std::string line = "[Local Personal Re-key] Completed: operation_id=" + state.operationId +
                           " state=local_history_committed personal_records=3 team_records_untouched=1"
                           " sync_blocked=true";
  EXPECT_TRUE(world_.log().contains(line));
}

// Counts the IVs drawn on the loop thread and off it.
class ThreadCountingRandom final : public crypto::RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    (std::this_thread::get_id() == loop_ ? onLoop : offLoop)++;
    crypto::SecureRandom::instance().fill(out);
  }
  std::atomic<int> onLoop{0};
  std::atomic<int> offLoop{0};

 private:
  std::thread::id loop_ = std::this_thread::get_id();
};

class RekeySealing : public RekeyFixture {
 protected:
  ~RekeySealing() override { world_.orchestrator.reset(); }
  ThreadCountingRandom random_;
};

// Every private row is sealed on the pool (one IV each), none on the loop,
// and what the pool sealed is what the transaction wrote.
TEST_F(RekeySealing, BulkSealingRunsOffTheLoopThread) {
  seedProfile();
  LocalPersonalCryptoResetCollaborators with = world_.collaborators();
  with.privacyService = epochs::EpochPrivacyService::overKeyManager(world_.keyManager, random_);
  world_.orchestrator = std::make_unique<LocalPersonalCryptoResetOrchestrator>(std::move(with));
  LocalPersonalRekeyPreparation preparation = prepare();
  EXPECT_EQ(random_.onLoop + random_.offLoop, 0) << "the preparation seals nothing";

  EXPECT_EQ(complete(std::move(preparation)).reencryptedPersonalRecords, 3);
  EXPECT_EQ(random_.onLoop, 0);
  EXPECT_EQ(random_.offLoop, 3);
  const recovery_hold::LocalRecoveryPendingInspection inspection = inspect();
  ASSERT_TRUE(inspection.state.has_value());
  const recovery_hold::LocalRecoveryPendingKeyBundle bundle =
      runTask(world_.hold->readPendingBundleForRecovery(inspection.state->operationId));
  ASSERT_TRUE(bundle.candidatePersonalDek.has_value());
  for (const schema::RetainedEpoch& row :
       runTask(schema::readRetainedEpochsWithIds(*world_.database, {"p-1", "p-2", "p-3"}))) {
    const schema::EpochEntity stored = schema::EpochsDao::toEntity(row.row);
    EXPECT_EQ(stored.dekId, inspection.state->candidatePersonalDekId) << row.row.id;
    EXPECT_EQ(runTask(world_.privacy->decryptWithResolvedKey(stored, *bundle.candidatePersonalDek)).title,
              "Work on " + row.row.id);
  }
}

TEST_F(RekeyCompletion, AStalePreparationRefusesBeforeSyncSettingsChange) {
  struct Case {
    const char* name;
    std::function<void(RekeyWorld&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an Epoch edited",
       [](RekeyWorld& w) {
         schema::EpochEntity edited = RekeyWorld::plainEpoch("p-3", 20);
         edited.title = "Edited";
         runTask(w.database->epochsDao().updateEpoch(edited));
       },
       "Personal records changed after re-key preparation. Start the preparation again."},
      {"an Epoch added", [](RekeyWorld& w) { w.addPlain("p-4", 50); },
       "Personal records changed after re-key preparation. Start the preparation again."},
      {"the UMK changed",
       [](RekeyWorld& w) { runTask(w.keyManager->setUmk(crypto::SecretKey(crypto::Bytes(32, 9)), "umk-other")); },
       "Personal key authority changed after re-key preparation. Start the preparation again."},
      {"a new content key",
       [](RekeyWorld& w) { runTask(w.keyManager->createPersonalDek(true)); },
       "Personal key authority changed after re-key preparation. Start the preparation again."},
  };
  for (const Case& c : cases) {
    RekeyWorld world;
    world.unlock();
    world.addSealed("p-1", 0);
    world.addPlain("p-3", 20);
    runTask(world.preferences->setBool(kHttpSyncEnabledPreference, true));
    LocalPersonalRekeyPreparation preparation = runTask(world.orchestrator->preparePersonalRekey());
    c.change(world);
    const auto rows = world.rawRows("private");
    EXPECT_EQ(failureOf([&] { runTask(world.orchestrator->completePersonalRekey(preparation)); }), c.message)
        << c.name;
    EXPECT_TRUE(world.settings->isHttpSyncEnabled()) << c.name;
    EXPECT_EQ(world.governorStops, 0) << c.name;
    EXPECT_TRUE(world.storage->phases.empty()) << c.name;
    EXPECT_EQ(world.rawRows("private"), rows) << c.name;
  }
}

TEST_F(RekeyCompletion, WithSyncOffTheHttpStateIsClearedAndThePriorConfigurationIsAllOff) {
  seedProfile();
  runTask(world_.preferences->setString("quillvane_http_sync_cursor_v2::ws::node", "cursor-7"));
  complete(prepare());
  EXPECT_FALSE(world_.preferences->containsKey("quillvane_http_sync_cursor_v2::ws::node"));
  const auto state = inspect().state;
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->priorSyncConfiguration, (recovery_hold::LocalRecoveryPriorSyncConfiguration{false, false, std::nullopt}));
}

TEST_F(RekeyCompletion, ZeroPersonalRecordsStillPassesEveryHoldState) {
  world_.unlock();
  EXPECT_EQ(complete(prepare()).reencryptedPersonalRecords, 0);
  EXPECT_EQ(world_.storage->phases.back(), "local_history_committed+checkpoint");
  EXPECT_EQ(world_.storage->phases.front(), "staging_candidate");
  EXPECT_EQ(inspect().state->phase, Phase::localHistoryCommitted);
}

TEST_F(RekeyCompletion, AFailureInsideTheTransactionRestoresTheSourceHeadAndKeepsTheRows) {
  seedProfile();
  const std::string sourceUmk = runTask(world_.keyManager->resolveUmk())->keyId;
  LocalPersonalRekeyPreparation preparation = prepare();
  const auto rows = world_.rawRows("private");
  world_.storage->arm(test::HoldWatchingStorage::Trap::fail, test::holdStateWrite("candidate_prepared+checkpoint"));

  EXPECT_EQ(failureOf([&] { complete(std::move(preparation)); }), "The keyring refused the write.");

  EXPECT_EQ(runTask(world_.keyManager->resolveUmk())->keyId, sourceUmk);
  EXPECT_EQ(world_.rawRows("private"), rows);
  ASSERT_TRUE(inspect().state.has_value());
  EXPECT_EQ(inspect().state->phase, Phase::candidatePrepared);
  EXPECT_FALSE(inspect().state->candidateHistoryCheckpoint.has_value());
  EXPECT_EQ(world_.storage->phases.back(), "candidate_prepared");
  // A new session's key manager opens the old history with the source UMK.
  auto next = world_.newKeyManager();
  EXPECT_EQ(runTask(next->resolveUmk())->keyId, sourceUmk);
}

TEST_F(RekeyCompletion, AFailureBeforeTheHoldRestoresTheSyncSettings) {
  const std::string folder = (world_.temporary() / "shared").string();
  struct Case {
    const char* name;
    std::function<void(RekeyWorld&)> arrange;
  };
  const std::vector<Case> cases = {
      {"the governor does not stop", [](RekeyWorld& w) { w.stopFails = true; }},
      {"the staging write fails",
       [](RekeyWorld& w) {
         w.storage->arm(test::HoldWatchingStorage::Trap::fail,
                        [](const std::string& key, const nlohmann::json&) {
                          return key == recovery_hold::kLocalRecoveryPendingKeyBundleKey;
                        });
       }},
  };
  for (const Case& c : cases) {
    RekeyWorld world;
    world.unlock();
    world.addSealed("p-1", 0);
    std::filesystem::create_directories(folder);
    runTask(world.settings->setSyncPath(folder));
    const bool httpBefore = world.settings->isHttpSyncEnabled();
    LocalPersonalRekeyPreparation preparation = runTask(world.orchestrator->preparePersonalRekey());
    c.arrange(world);
    EXPECT_NE(failureOf([&] { runTask(world.orchestrator->completePersonalRekey(preparation)); }), "(no failure)")
        << c.name;
    EXPECT_EQ(world.settings->isHttpSyncEnabled(), httpBefore) << c.name;
    EXPECT_EQ(world.settings->getSyncRoot(), folder) << c.name;
    EXPECT_EQ(world.governorStops, 1) << c.name;
    EXPECT_EQ(runTask(world.hold->inspect()).reason, recovery_hold::LocalRecoveryBlockerReason::none) << c.name;
  }
}

TEST_F(RekeyCompletion, ACleanupFailureAfterTheCommitIsReportedNotRaised) {
  seedProfile();
  runTask(world_.meta->ensureOpen());
  runTask(world_.meta->database().customStatement("DROP TABLE wrap_cursors"));
  const LocalPersonalRekeyResult result = complete(prepare());
  EXPECT_TRUE(result.syncCleanupIncomplete);
  EXPECT_EQ(result.reencryptedPersonalRecords, 3);
  EXPECT_TRUE(world_.log().contains(
      "[Local Personal Re-key] Replacement committed, but personal sync state cleanup was incomplete"));
  EXPECT_EQ(inspect().state->phase, Phase::localHistoryCommitted);
}

TEST_F(RekeyCompletion, TheSweepRemovesOnlyThisUsersStaleDirectoriesOfTheRecoveryPrefixes) {
  const std::filesystem::path root = world_.temporary();
  for (const char* name : {"quillvane-rekey-backup-old", "quillvane-source-history-old", "quillvane-rekey-backup-new",
                           "unrelated-old"}) {
    std::filesystem::create_directories(root / name / "inner");
  }
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  for (const char* name : {"quillvane-rekey-backup-old", "quillvane-source-history-old", "unrelated-old"}) {
    std::filesystem::last_write_time(root / name, old);
  }
  std::filesystem::create_directory_symlink(root / "unrelated-old", root / "quillvane-rekey-backup-link");
  LocalPersonalCryptoResetOrchestrator::sweepStaleTemporaryDirectories(root);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(root)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"quillvane-rekey-backup-new", "unrelated-old", "quillvane-rekey-backup-link"}));
  EXPECT_TRUE(std::filesystem::exists(root / "unrelated-old" / "inner"));
}

}  // namespace
}  // namespace qv::recovery
