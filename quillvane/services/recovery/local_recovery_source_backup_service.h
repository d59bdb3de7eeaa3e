// LocalRecoverySourceBackupService: reopens, after any number of restarts,
// the backup a local Personal re-key retained, without touching the live
// databases. It takes the first replica inside the backups directory whose
// bytes still have the recorded SHA-256, decrypts it with the hold's unlock
// secret, opens a private read-only copy of the backed-up entry database and
// proves its private Epoch rows hash to the hold's source checkpoint. From
// that copy come the source Personal history, the local identity evidence
// and the source package binding; after completion it deletes the replicas,
// but only while each still has the recorded digest.
//
// It keeps no state: every call re-reads the hold and reopens the backup.
// Key derivation, decryption, hashing and the SQLite copy run off the loop;
// the plaintext copy lives in a fresh 0700 directory that is removed on
// every path. Failures: crypto::FormatError with the sentences below, the
// hold's LocalRecoveryPendingException, std::filesystem::filesystem_error
// "Recovery backup cleanup did not complete."; errors of the hold store, of
// record conversion and of SQLite pass through.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/task.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state.h"
#include "quillvane/services/recovery/local_identity_ownership_evidence.h"
#include "quillvane/services/recovery/personal_encrypted_history_record.h"

namespace qv::recovery_hold {
class LocalRecoveryPendingStateStore;
}

namespace qv::recovery {

inline constexpr char kSourceSnapshotCapabilityUnavailable[] = "Recovery source snapshot capability is unavailable.";
inline constexpr char kBackupUnlockCapabilityUnavailable[] = "Recovery backup unlock capability is unavailable.";
inline constexpr char kNoVerifiedReadableReplica[] = "No verified-readable source backup replica is available.";
inline constexpr char kSourceSnapshotDatabaseUnavailable[] = "Recovery source snapshot database is unavailable.";
inline constexpr char kSourceCheckpointDidNotVerify[] = "Recovery source snapshot checkpoint did not verify.";
inline constexpr char kSourcePackageUnavailable[] = "A complete recovery source package is unavailable.";
inline constexpr char kSourcePackageMalformed[] = "Recovery source package is malformed.";
inline constexpr char kSourcePackageDidNotVerify[] = "Recovery source package did not verify.";
inline constexpr char kBackupChangedBeforeCleanup[] = "A retained recovery backup changed before cleanup.";
inline constexpr char kBackupOutsideBackupsDirectory[] = "A retained recovery backup is outside the backups directory.";
inline constexpr char kBackupCleanupIncomplete[] = "Recovery backup cleanup did not complete.";

struct LocalRecoveryBackupVerification {
  std::string backupId;
  // Of the replica bytes that were decrypted.
  std::string artifactSha256;

  bool operator==(const LocalRecoveryBackupVerification&) const = default;
};

struct LocalRecoverySourceHistory {
  LocalRecoveryBackupVerification verification;
  // One per private Epoch row of the backup, ascending by row id.
  std::vector<PersonalEncryptedHistoryRecord> records;
};

// "personal_recovery_source_package_binding.v1"; readers compare it by deep
// equality.
struct PersonalRecoverySourcePackageBinding {
  std::string backupId;
  std::string artifactSha256;
  std::string sourceHistoryCheckpoint;
  std::vector<std::string> aliasSet;

  nlohmann::ordered_json toJson() const;
  bool operator==(const PersonalRecoverySourcePackageBinding&) const = default;
};

class LocalRecoverySourceBackupService {
 public:
  // `backupsDirectory`: the "backups" folder beside the profiles folder, the
  // only place a replica is read or deleted. `temporaryDirectory`: where the
  // private copies go (the system's when empty).
  LocalRecoverySourceBackupService(std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> holdStore,
                                   std::filesystem::path backupsDirectory,
                                   std::filesystem::path temporaryDirectory = {});
  virtual ~LocalRecoverySourceBackupService() = default;

  // `databasePath`: the profile's entry database; only its file name is
  // used, to find the entry inside the backup.
  virtual Task<LocalRecoverySourceHistory> readPersonalHistoryAfterRestart(std::string canonicalPrincipalId,
                                                                           std::filesystem::path databasePath);
  virtual Task<LocalIdentityOwnershipEvidence> readIdentityOwnershipEvidenceAfterRestart(
      std::string canonicalPrincipalId, std::filesystem::path databasePath);
  // Two full decryptions of the backup, one per read above.
  virtual Task<PersonalRecoverySourcePackageBinding> buildSourcePackageBindingAfterRestart(
      std::string canonicalPrincipalId, std::filesystem::path databasePath);
  // Checks every replica still there, then deletes them all, or none.
  virtual Task<void> removeVerifiedReplicasAfterCompletion(recovery_hold::LocalRecoverySourceSnapshot snapshot);

 private:
  struct Opened;
  struct BackedUpRows;

  Task<Opened> openAfterRestart();
  Task<BackedUpRows> reopenEntryDatabase(std::string canonicalPrincipalId, const std::filesystem::path& databasePath,
                                         std::string temporaryPrefix, bool withSystemUsers);
  Task<void> requireVerifiedRows(const LocalRecoveryBackupVerification& verification, const std::string& digest);
  std::filesystem::path temporaryRoot() const;

  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold_;
  std::filesystem::path backups_directory_;
  std::filesystem::path temporary_directory_;
};

}  // namespace qv::recovery
