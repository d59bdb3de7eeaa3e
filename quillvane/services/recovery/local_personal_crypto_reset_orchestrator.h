// LocalPersonalCryptoResetOrchestrator: the local Personal re-key. Preparing
// proves every private Epoch readable, gathers the source keys, makes a new
// Access Code and writes a verified encrypted backup of the profile, and
// changes nothing else. Completing turns sync off, opens the local recovery
// hold and re-encrypts every private Epoch under a candidate UMK and DEK in
// one entry-database transaction; Team records and Team Access are never
// touched. Afterwards the hold stands in "local_history_committed" and keeps
// sync and personal writes blocked until a recovery completion or rollback.
//
// Only the latest preparation can be completed: a newer preparation or the
// end of a completion wipes its plaintext and keys. Failures are
// crypto::StateError with the sentences below; the collaborators' own
// errors pass on unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_key_bundle.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state.h"
#include "quillvane_crypto/bytes.h"
#include "quillvane_crypto/random_source.h"
#include "quillvane_crypto/secret_text.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv {
class AppLogger;
class MetaDatabase;
class PreferenceStore;
class SecureStorage;
namespace schema {
class Database;
}
namespace epochs {
class EpochPrivacyService;
}
namespace recovery_hold {
class LocalRecoveryPendingStateStore;
}
}  // namespace qv

namespace qv::recovery {

inline constexpr char kRekeyRequiresAuthenticatedProfile[] =
    "Local personal re-key requires an active authenticated profile.";
inline constexpr char kRecoveryPendingStorageUnavailable[] = "Profile-scoped recovery-pending storage is unavailable.";
inline constexpr char kCanonicalPrincipalRequired[] = "Canonical principal identity is required for Personal recovery.";
inline constexpr char kPersonalAccessNotUnlocked[] = "Personal Access is not unlocked on this device.";
inline constexpr char kKeyAuthorityIncomplete[] =
    "Personal key authority metadata is incomplete. No local state was changed.";
inline constexpr char kActiveKeyUnavailable[] = "Active Personal key material is unavailable. No local state was changed.";
inline constexpr char kBackupUnavailable[] = "Profile backup is not available in this context.";
inline constexpr char kKeyAuthorityChanged[] =
    "Personal key authority changed after re-key preparation. Start the preparation again.";
inline constexpr char kPersonalRecordsChanged[] =
    "Personal records changed after re-key preparation. Start the preparation again.";
inline constexpr char kReplacementAccessCodeFailed[] = "Could not create the replacement access code.";
inline constexpr char kReplacementDekFailed[] = "Could not create a replacement personal data key.";

// Name prefixes of the private temporary directories of the recovery steps;
// the start-up sweep removes this user's stale ones.
inline constexpr char kRekeyBackupTemporaryPrefix[] = "quillvane-rekey-backup-";
inline constexpr char kSourceHistoryTemporaryPrefix[] = "quillvane-source-history-";
inline constexpr char kSourceIdentityTemporaryPrefix[] = "quillvane-source-identity-";

// What the re-key needs of the sync settings and the sync governor; the
// container implements it over the session's holders.
struct LocalPersonalRekeySyncControl {
  std::function<bool()> isHttpSyncEnabled;
  // "" when no folder is chosen.
  std::function<std::string()> getSyncRoot;
  std::function<Task<void>()> disableHttpSync;
  std::function<Task<void>()> clearHttpSyncState;
  std::function<Task<void>()> clearSyncPath;
  // Stops both transports and waits until a running sync has ended.
  std::function<Task<void>()> stopSynchronization;
  std::function<Task<void>(std::string operationId)> ensureEncryptionEnabledForRecovery;
  // Puts the recorded settings back after a failure before the hold exists.
  std::function<Task<void>(recovery_hold::LocalRecoveryPriorSyncConfiguration)> restoreSyncConfiguration;
};

struct LocalPersonalCryptoResetCollaborators {
  std::filesystem::path profileDirectory;
  std::filesystem::path entryDatabasePath;
  std::filesystem::path metaDatabasePath;
  std::string canonicalPrincipalId;
  std::shared_ptr<schema::Database> database;
  std::shared_ptr<MetaDatabase> metaDatabase;
  std::function<bool()> isAuthenticated;
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  std::shared_ptr<epochs::EpochPrivacyService> privacyService;
  // May be absent: both calls then refuse.
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> holdStore;
  // May be absent: preparation then refuses.
  std::shared_ptr<SecureStorage> profileSecureStorage;
  // The profile's preferences; the backup keeps those bound to the profile.
  std::shared_ptr<PreferenceStore> preferences;
  LocalPersonalRekeySyncControl sync;
  std::shared_ptr<AppLogger> logger;
  crypto::RandomSource* random = nullptr;  // the secure source when none
  const Clock* clock = nullptr;            // the system clock when none
  // Where the private temporary directories go; the system's when empty.
  std::filesystem::path temporaryDirectory;
};

struct LocalPersonalRekeySecrets;

// Handed from preparePersonalRekey to completePersonalRekey unchanged.
class LocalPersonalRekeyPreparation {
 public:
  LocalPersonalRekeyPreparation() = default;

  const std::string& backupPath() const;
  const recovery_hold::LocalRecoverySourceSnapshot& sourceSnapshot() const { return snapshot_; }
  std::int64_t personalRecordCount() const { return personalRecordCount_; }
  std::int64_t teamRecordCount() const { return teamRecordCount_; }
  const std::string& sourceHistoryCheckpoint() const { return sourceHistoryCheckpoint_; }
  const std::string& sourceUmkKeyId() const { return sourceUmkKeyId_; }
  const std::vector<std::string>& sourcePersonalDekIds() const { return sourcePersonalDekIds_; }
  const std::string& activePersonalDekId() const { return activePersonalDekId_; }
  // Sorted in plain string order.
  std::vector<std::string> sourceRecordDekIds() const;
  // The Access Code's display text, the backup's passphrase; empty once the
  // preparation was wiped.
  crypto::SecretText accessCode() const;
  // The Personal records as stored, in the order read.
  const std::vector<schema::EpochEntity>& personalRecords() const;
  // False once a newer preparation or a completion wiped it.
  bool isLive() const;

 private:
  friend class LocalPersonalCryptoResetOrchestrator;

  std::shared_ptr<LocalPersonalRekeySecrets> secrets_;
  recovery_hold::LocalRecoverySourceSnapshot snapshot_;
  std::int64_t personalRecordCount_ = 0;
  std::int64_t teamRecordCount_ = 0;
  std::string sourceUmkKeyId_;
  std::vector<std::string> sourcePersonalDekIds_;
  std::string activePersonalDekId_;
  std::vector<std::string> sourceRecordDekIds_;
  std::string sourceHistoryCheckpoint_;
};

struct LocalPersonalRekeyResult {
  std::int64_t reencryptedPersonalRecords = 0;
  bool syncCleanupIncomplete = false;
};

class LocalPersonalCryptoResetOrchestrator {
 public:
  explicit LocalPersonalCryptoResetOrchestrator(LocalPersonalCryptoResetCollaborators with);
  ~LocalPersonalCryptoResetOrchestrator();
  LocalPersonalCryptoResetOrchestrator(const LocalPersonalCryptoResetOrchestrator&) = delete;
  LocalPersonalCryptoResetOrchestrator& operator=(const LocalPersonalCryptoResetOrchestrator&) = delete;

  Task<LocalPersonalRekeyPreparation> preparePersonalRekey();
  Task<LocalPersonalRekeyResult> completePersonalRekey(LocalPersonalRekeyPreparation preparation);

  // Removes this user's directories of the recovery prefixes that a crash
  // left in `temporaryDirectory` (the system's when empty); never fails.
  static void sweepStaleTemporaryDirectories(const std::filesystem::path& temporaryDirectory = {},
                                             AppLogger* logger = nullptr);

 private:
  struct PreparedRecords;

  // Preparation steps.
  void requireAuthenticated() const;
  Task<void> requireNoPendingRecovery() const;
  std::string requirePrincipal() const;
  Task<PreparedRecords> readAndOpenRecords();
  Task<std::vector<std::string>> localPersonalContentKeyIds();
  Task<recovery_hold::LocalRecoverySourceSnapshot> createVerifiedBackup(const crypto::SecretText& accessCode,
                                                                         const std::string& checkpoint);

  // Completion steps.
  Task<void> requireCurrent(const LocalPersonalRekeyPreparation& preparation, bool withSourceAuthority);
  Task<recovery_hold::LocalRecoveryPriorSyncConfiguration> recordPriorSyncConfiguration();
  Task<LocalPersonalRekeyResult> applyCandidate(const LocalPersonalRekeyPreparation& preparation,
                                                const std::string& operationId, crypto::SecretKey candidateUmk,
                                                std::string candidateUmkKeyId,
                                                recovery_hold::LocalRecoveryPendingState staged,
                                                recovery_hold::LocalRecoveryPendingKeyBundle bundle);
  Task<bool> clearPersonalSyncBookkeeping();

  std::filesystem::path temporaryRoot() const;
  crypto::SecretKey randomKey();

  LocalPersonalCryptoResetCollaborators with_;
  crypto::RandomSource& random_;
  const Clock& clock_;
  // The latest preparation's secrets, wiped when it is replaced.
  std::shared_ptr<LocalPersonalRekeySecrets> live_;
};

}  // namespace qv::recovery
