// The retained source backup reopened over a backup the local re-key wrote,
// on real files and the session's real keyring: which replica is used, what
// refuses a backup, what the identity evidence and package binding hold, and
// what cleanup deletes. The hold's snapshot is rewritten in the keyring where
// a case needs other replicas, as a later session would find it.
#include "quillvane/services/recovery/local_recovery_source_backup_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/fs/atomic_file.h"
#include "base/ids/sha256.h"
#include "quillvane/services/backup/desktop_state_backup_codec.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane/services/recovery/testing/rekey_world.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_schema/dao/users_dao.h"
#include "quillvane_schema/sync/base64.h"
#include "sql/sqlite/connection.h"

namespace qv::recovery {
namespace {

namespace fs = std::filesystem;
using test::RekeyWorld;

std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no failure)";
}

// Reads the bundle truthfully once (the inspection), then as a bundle
// written before the unlock secret existed.
class OldBundleStorage final : public ::qv::test::ForwardingSecureStorage {
 public:
  using ForwardingSecureStorage::ForwardingSecureStorage;
  Task<std::optional<std::string>> read(std::string key) override {
    std::optional<std::string> value = co_await inner().read(key);
    if (key != recovery_hold::kLocalRecoveryPendingKeyBundleKey || !value || ++bundleReads_ < 2) co_return value;
    nlohmann::ordered_json bundle = nlohmann::ordered_json::parse(*value);
    bundle.erase("backup_unlock_secret");
    bundle["version"] = 1;
    co_return bundle.dump();
  }

 private:
  int bundleReads_ = 0;
};

class SourceBackup : public ::testing::Test {
 protected:
  SourceBackup() {
    world_.unlock();
    schema::UserEntity user;
    user.id = "user-sys";
    user.type = schema::UserType::system;
    runTask(world_.database->usersDao().addUser(user));
  }

  void rekey(int sealed = 2) {
    for (int i = 0; i < sealed; ++i) world_.addSealed("p-" + std::to_string(i), i * 10, /*deleted=*/i == 1);
    world_.addTeamSealed("t-1", 90);
    LocalPersonalRekeyPreparation preparation = runTask(world_.orchestrator->preparePersonalRekey());
    runTask(world_.orchestrator->completePersonalRekey(std::move(preparation)));
    ASSERT_EQ(world_.backups().size(), 1u);
    backup_ = world_.backups().front();
  }

  LocalRecoverySourceBackupService service() {
    return LocalRecoverySourceBackupService(world_.hold, backupsDirectory(), world_.temporary());
  }
  fs::path backupsDirectory() const { return world_.dataRoot() / "backups"; }
  fs::path databasePath() const { return world_.profileDir() / "local.sqlite"; }

  recovery_hold::LocalRecoveryPendingState state() { return *runTask(world_.hold->inspect()).state; }
  recovery_hold::LocalRecoverySourceSnapshot snapshot() { return *state().sourcePreRekey; }
  // The hold as a later session finds it, with other replicas or digest.
  void rewriteSnapshot(const std::function<void(recovery_hold::LocalRecoverySourceSnapshot&)>& edit) {
    recovery_hold::LocalRecoveryPendingState pending = state();
    edit(*pending.sourcePreRekey);
    runTask(world_.storage->write(recovery_hold::kLocalRecoveryPendingStateKey, pending.toJson().dump()));
  }
  void useReplicas(std::vector<fs::path> paths) {
    rewriteSnapshot([&](auto& s) {
      s.replicaLocations.clear();
      for (const fs::path& path : paths) s.replicaLocations.push_back(path.string());
    });
  }
  fs::path copyOfBackup(const std::string& name, const fs::path& directory = {}) {
    const fs::path target = (directory.empty() ? backupsDirectory() : directory) / name;
    fs::copy_file(backup_, target);
    return target;
  }

  std::string passphrase() {
    const auto bundle = runTask(world_.hold->readPendingBundleForRecovery(state().operationId));
    const crypto::ByteView secret = bundle.backupUnlockSecret->bytes();
    return FilesystemKeyStore::formatRecoveryCode(std::vector<std::uint8_t>(secret.begin(), secret.end()));
  }
  backup::DesktopStateBackupPayload payload() {
    return backup::DesktopStateBackupCodec().decrypt(readFile(backup_), passphrase());
  }
  // A new backup file of the edited payload; the hold then names it alone.
  fs::path reseal(const std::function<void(backup::DesktopStateBackupPayload&)>& edit, bool rebind = true) {
    backup::DesktopStateBackupPayload changed = payload();
    edit(changed);
    const std::string envelope = backup::DesktopStateBackupCodec().encrypt(passphrase(), changed);
    const fs::path file = backupsDirectory() / ("resealed-" + std::to_string(++reseals_) + ".qvbackup");
    writeFileAtomically(file, envelope);
    if (rebind) {
      rewriteSnapshot([&](auto& s) {
        s.artifactSha256 = sha256Hex(envelope);
        s.replicaLocations = {file.string()};
      });
    }
    return file;
  }
  // The payload with SQL applied to its entry database.
  std::function<void(backup::DesktopStateBackupPayload&)> editDatabase(std::string sql) {
    return [this, sql](backup::DesktopStateBackupPayload& changed) {
      for (backup::BackupFileEntry& entry : changed.files) {
        if (entry.relativePath != "local.sqlite") continue;
        const fs::path copy = world_.temporary() / "edit.sqlite";
        writeFileAtomically(copy, schema::base64Decode(entry.bytesBase64));
        {
          sqlite::Connection connection = sqlite::Connection::open(copy);
          connection.execute(sql);
        }
        entry.bytesBase64 = schema::base64Encode(readFile(copy));
        fs::remove(copy);
      }
    };
  }

  std::string historyFailure() {
    return failureOf([&] { runTask(service().readPersonalHistoryAfterRestart(test::kPrincipal, databasePath())); });
  }

  RekeyWorld world_;
  fs::path backup_;
  int reseals_ = 0;
};

TEST_F(SourceBackup, TheHistoryIsTheVerifiedPrivateRowsOfTheBackupBeforeTheRekey) {
  rekey();
  const LocalRecoverySourceHistory history =
      runTask(service().readPersonalHistoryAfterRestart(test::kPrincipal, databasePath()));
  EXPECT_EQ(history.verification.backupId, snapshot().backupId);
  EXPECT_EQ(history.verification.artifactSha256, sha256Hex(readFile(backup_)));
  ASSERT_EQ(history.records.size(), 2u);
  EXPECT_EQ(history.records[0].recordId, "p-0");
  EXPECT_TRUE(history.records[1].isDeleted);
  // The source keys, not the candidate's: the re-key did not touch the copy.
  EXPECT_EQ(history.records[0].dekId, state().sourceRecordDekIds.front());
  EXPECT_TRUE(world_.temporaryLeftovers().empty());
}

TEST_F(SourceBackup, AMissingOrChangedReplicaGivesWayToTheNextIntactOne) {
  rekey();
  const fs::path second = copyOfBackup("second.qvbackup");
  const fs::path third = copyOfBackup("third.qvbackup");
  writeFileAtomically(second, readFile(second) + " ");
  useReplicas({backupsDirectory() / "gone.qvbackup", second, third});
  EXPECT_EQ(runTask(service().readPersonalHistoryAfterRestart(test::kPrincipal, databasePath())).records.size(), 2u);

  writeFileAtomically(third, readFile(third) + " ");
  useReplicas({second, third});
  EXPECT_EQ(historyFailure(), "No verified-readable source backup replica is available.");
}

TEST_F(SourceBackup, OnlyRegularFilesInTheBackupsDirectoryAreRead) {
  rekey();
  const fs::path outside = copyOfBackup("outside.qvbackup", world_.temporary());
  const fs::path link = backupsDirectory() / "link.qvbackup";
  fs::create_symlink(backup_, link);
  useReplicas({outside, link, backupsDirectory() / ".." / "backups" / "link.qvbackup"});
  EXPECT_EQ(historyFailure(), "No verified-readable source backup replica is available.");
  // Named through "..", the real file is still the same file inside.
  useReplicas({outside, backupsDirectory() / ".." / "backups" / backup_.filename()});
  EXPECT_EQ(runTask(service().readPersonalHistoryAfterRestart(test::kPrincipal, databasePath())).records.size(), 2u);
}

TEST_F(SourceBackup, AReplicaOfAnotherProfileIsSkipped) {
  rekey();
  const fs::path foreign = reseal([](backup::DesktopStateBackupPayload& p) { p.profileId = "p_someone-else"; });
  // The foreign replica alone matches the digest: skipped, nothing is left.
  useReplicas({foreign, backup_});
  EXPECT_EQ(historyFailure(), "No verified-readable source backup replica is available.");
}

TEST_F(SourceBackup, ABundleWithoutTheUnlockSecretCannotOpenTheBackup) {
  rekey();
  auto oldStorage = std::make_shared<OldBundleStorage>(world_.storage);
  auto hold = std::make_shared<recovery_hold::LocalRecoveryPendingStateStore>(world_.profileId(), oldStorage);
  LocalRecoverySourceBackupService old(hold, backupsDirectory(), world_.temporary());
  EXPECT_EQ(failureOf([&] { runTask(old.readPersonalHistoryAfterRestart(test::kPrincipal, databasePath())); }),
            "Recovery backup unlock capability is unavailable.");
}

TEST_F(SourceBackup, TheEntryDatabaseMustBeOneEntryWithoutCompanions) {
  rekey();
  const struct {
    const char* name;
    std::function<void(backup::DesktopStateBackupPayload&)> edit;
  } cases[] = {
      {"-wal beside it",
       [](backup::DesktopStateBackupPayload& p) {
         backup::BackupFileEntry wal = p.files.front();
         wal.relativePath = "local.sqlite-wal";
         p.files.push_back(wal);
       }},
      {"two entries of that name",
       [](backup::DesktopStateBackupPayload& p) {
         for (const backup::BackupFileEntry& entry : std::vector(p.files)) {
           if (entry.relativePath != "local.sqlite") continue;
           backup::BackupFileEntry nested = entry;
           nested.relativePath = "old/local.sqlite";
           p.files.push_back(nested);
         }
       }},
      {"none", [](backup::DesktopStateBackupPayload& p) {
         std::erase_if(p.files, [](const auto& e) { return e.relativePath == "local.sqlite"; });
       }},
  };
  for (const auto& c : cases) {
    reseal(c.edit);
    EXPECT_EQ(historyFailure(), "Recovery source snapshot database is unavailable.") << c.name;
  }
}

TEST_F(SourceBackup, AnEditedRowFailsTheCheckpointAndLeavesNoCopyBehind) {
  rekey();
  reseal(editDatabase("UPDATE epochs SET hlc = 'edited' WHERE id = 'p-0'"));
  EXPECT_EQ(historyFailure(), "Recovery source snapshot checkpoint did not verify.");
  EXPECT_EQ(failureOf([&] {
              runTask(service().readIdentityOwnershipEvidenceAfterRestart(test::kPrincipal, databasePath()));
            }),
            "Recovery source snapshot checkpoint did not verify.");
  EXPECT_TRUE(world_.temporaryLeftovers().empty());
}

TEST_F(SourceBackup, TheEvidenceHoldsTheSystemUsersAndTheUnscopedOwners) {
  rekey();
  const LocalIdentityOwnershipEvidence evidence =
      runTask(service().readIdentityOwnershipEvidenceAfterRestart("  principal-1 ", databasePath()));
  EXPECT_EQ(evidence.systemAliasIds(), std::vector<std::string>{"user-sys"});
  EXPECT_EQ(evidence.historyAliasIds(), std::vector<std::string>{"u1"});
  EXPECT_EQ(evidence.nominatedAliasIds(), (std::vector<std::string>{"u1", "user-sys"}));
  EXPECT_EQ(failureOf([&] { runTask(service().readIdentityOwnershipEvidenceAfterRestart("   ", databasePath())); }),
            "Canonical principal is unavailable.");
}

TEST_F(SourceBackup, AnIdThatIsNoAliasMakesTheEvidenceMalformed) {
  rekey();
  const std::string longId(256, 'x');
  const std::string cases[] = {
      "UPDATE users SET id = '" + longId + "' WHERE id = 'user-sys'",
      // The checkpoint does not read owners, so this copy still verifies.
      "UPDATE epochs SET user_id = 'u1 ' WHERE id = 'p-0'",
  };
  for (const std::string& sql : cases) {
    reseal(editDatabase(sql));
    EXPECT_EQ(failureOf([&] {
                runTask(service().readIdentityOwnershipEvidenceAfterRestart(test::kPrincipal, databasePath()));
              }),
              "Local identity evidence is malformed.")
        << sql;
  }
}

TEST_F(SourceBackup, TheBindingNamesTheBackupItsCheckpointAndTheAliases) {
  rekey();
  const PersonalRecoverySourcePackageBinding binding =
      runTask(service().buildSourcePackageBindingAfterRestart(test::kPrincipal, databasePath()));
  EXPECT_EQ(binding.backupId, snapshot().backupId);
  EXPECT_EQ(binding.artifactSha256, snapshot().artifactSha256);
  EXPECT_EQ(binding.sourceHistoryCheckpoint, state().sourceHistoryCheckpoint);
  EXPECT_EQ(binding.aliasSet, (std::vector<std::string>{"u1", "user-sys"}));
  EXPECT_EQ(binding.toJson().dump(),
            nlohmann::ordered_json({{"contract", "personal_recovery_source_package_binding.v1"},
                                    {"backup_id", binding.backupId},
                                    {"artifact_sha256", binding.artifactSha256},
                                    {"source_history_checkpoint", binding.sourceHistoryCheckpoint},
                                    {"alias_set", {"u1", "user-sys"}}})
                .dump());

  // The hold keeps distinct texts only; one file can still be named twice.
  useReplicas({backup_, backupsDirectory() / "." / backup_.filename()});
  EXPECT_EQ(failureOf([&] { runTask(service().buildSourcePackageBindingAfterRestart(test::kPrincipal, databasePath())); }),
            "Recovery source package is malformed.");
}

TEST_F(SourceBackup, ABackupWithoutAnyAliasDoesNotVerifyAsAPackage) {
  rekey(0);
  reseal(editDatabase("DELETE FROM users"));
  const LocalIdentityOwnershipEvidence evidence =
      runTask(service().readIdentityOwnershipEvidenceAfterRestart(test::kPrincipal, databasePath()));
  EXPECT_TRUE(evidence.nominatedAliasIds().empty());
  EXPECT_EQ(failureOf([&] { runTask(service().buildSourcePackageBindingAfterRestart(test::kPrincipal, databasePath())); }),
            "Recovery source package did not verify.");
}

TEST_F(SourceBackup, CleanupChecksEveryReplicaBeforeDeletingAny) {
  rekey();
  const fs::path second = copyOfBackup("second.qvbackup");
  const fs::path third = copyOfBackup("third.qvbackup");
  recovery_hold::LocalRecoverySourceSnapshot all = snapshot();
  all.replicaLocations = {backup_.string(), second.string(), third.string()};

  writeFileAtomically(third, readFile(third) + " ");
  EXPECT_EQ(failureOf([&] { runTask(service().removeVerifiedReplicasAfterCompletion(all)); }),
            "A retained recovery backup changed before cleanup.");
  EXPECT_TRUE(fs::exists(backup_) && fs::exists(second) && fs::exists(third));

  fs::remove(third);
  fs::remove(second);
  runTask(service().removeVerifiedReplicasAfterCompletion(all));
  EXPECT_FALSE(fs::exists(backup_));
  // Again after success: nothing left to delete, and no failure.
  runTask(service().removeVerifiedReplicasAfterCompletion(all));
}

TEST_F(SourceBackup, CleanupLeavesAReplicaOutsideTheBackupsDirectoryAlone) {
  rekey();
  const fs::path outside = copyOfBackup("outside.qvbackup", world_.temporary());
  recovery_hold::LocalRecoverySourceSnapshot listed = snapshot();
  listed.replicaLocations = {backup_.string(), outside.string()};
  EXPECT_EQ(failureOf([&] { runTask(service().removeVerifiedReplicasAfterCompletion(listed)); }),
            "A retained recovery backup is outside the backups directory.");
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(backup_));
}

}  // namespace
}  // namespace qv::recovery
