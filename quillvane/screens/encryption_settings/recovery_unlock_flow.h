// The work behind the unlock dialog: turns typed input into an Access Code
// secret or an Access Password, tries the account's wraps on the server and
// then the shared folder's, and on success runs the follow-ups before the
// dialog may close with true. It holds the dialog's state (busy, error,
// obscured) and tells its view of every change. Loop thread only; one
// unlock at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/access/personal_access_setup_staging_contract.h"
#include "quillvane/services/access/recovery_stage_telemetry.h"
#include "quillvane/screens/encryption_settings/recovery_unlock_failure.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/bytes.h"
#include "quillvane_crypto/records/enums.h"
#include "quillvane_crypto/records/key_wrap_record.h"
#include "quillvane_crypto/secret_text.h"

namespace qv {
class FilesystemKeyStore;
class PersonalAccessSetupStagingCoordinator;
namespace keys {
class EpochKeyManager;
class EpochKeyProvisioningService;
}  // namespace keys
}  // namespace qv

namespace qv::encryption_settings {

// The dialog's inputs, fixed for its lifetime.
struct RecoveryUnlockInputs {
  // Absent or empty: no folder source.
  std::optional<std::string> syncFolderPath;
  // Resuming an interrupted set-up: the server unlock opens the staged set-up.
  std::optional<access::PersonalAccessSetupStagingReceipt> setupStagingReceipt;
  // Proves an access method of the account's current key (HTTP sync).
  bool currentAccountVerification = false;
};

// The outcome counts of one Team Access synchronisation.
struct TeamAccessCounts {
  std::int64_t workspaces = 0;
  std::int64_t ready = 0;
  std::int64_t pending = 0;
  std::int64_t failed = 0;
};

struct RecoveryUnlockServices {
  using Password = std::optional<crypto::SecretText>;
  using Secret = std::optional<crypto::SecretKey>;

  std::shared_ptr<keys::EpochKeyManager> keyManager;
  // Reads the folder's UMK wraps; raises when the folder cannot be read.
  std::function<std::vector<crypto::KeyWrapRecord>(const std::string&)> loadFolderWraps;
  std::shared_ptr<AppLogger> log;
  // The server source, through the key provisioning; both absent when the
  // session has none (bindProvisioning fills them).
  std::function<Task<void>(Password, Secret)> refreshUmk;
  std::function<Task<crypto::CurrentAccountUnlock>(Password, Secret)> unlockCurrentAccount;
  // Opens a staged set-up; needed only with a staging receipt.
  std::function<Task<void>(access::PersonalAccessSetupStagingReceipt, Password, Secret)> unlockStagedSetup;
  // The follow-ups; each absent one is skipped (and recorded so).
  std::function<Task<void>()> resumeReconciliation;
  std::function<Task<TeamAccessCounts>(Secret, Password)> synchronizeTeamAccess;
  // Starts the project key backfill without waiting for it.
  std::function<void()> startProjectKeyBackfill;

  bool hasProvisioning() const { return static_cast<bool>(refreshUmk); }
};

// The server source through `provisioning` (none leaves it absent).
void bindProvisioning(RecoveryUnlockServices& services,
                      std::shared_ptr<keys::EpochKeyProvisioningService> provisioning);
// The staged set-up unlock through `staging` with the services' key manager.
void bindSetupStaging(RecoveryUnlockServices& services, std::shared_ptr<PersonalAccessSetupStagingCoordinator> staging);

// The sync folder's wraps through the store.
std::function<std::vector<crypto::KeyWrapRecord>(const std::string&)> folderWrapsOf(
    std::shared_ptr<FilesystemKeyStore> store);

// Decodes what looks like a code, tracing why it is not one.
std::optional<crypto::SecretKey> decodeTypedAccessCode(std::string_view trimmed, AppLogger& log);

class RecoveryUnlockFlow {
 public:
  RecoveryUnlockFlow(RecoveryUnlockServices services, RecoveryUnlockInputs inputs);

  const RecoveryUnlockInputs& inputs() const { return inputs_; }
  bool unlocking() const { return unlocking_; }
  const std::optional<std::string>& errorMessage() const { return error_message_; }
  bool obscured() const { return obscured_; }
  void toggleObscured();
  // Called after every change of the state above.
  void setOnChange(std::function<void()> onChange) { on_change_ = std::move(onChange); }

  // One unlock of the typed input; true once everything is done and the
  // dialog may close. `stillShown` tells whether the dialog is still up.
  Task<bool> unlock(std::string typed, std::function<bool()> stillShown);
  void recordCancelled() const;

 private:
  struct Credentials {
    std::optional<crypto::SecretKey> secret;
    // Each tried in turn until one unlocks: the input as typed, then trimmed
    // when that differs. Empty for a decoded code.
    std::vector<crypto::SecretText> passwords;
  };
  struct SourceAttempt {
    bool unlocked = false;
    std::optional<std::string> message;
    bool credentialRejected = false;
    // The password that opened the key, when one did.
    std::optional<crypto::SecretText> openedWith;
  };
  using ServerAttempt = SourceAttempt;
  using FolderAttempt = SourceAttempt;

  Task<bool> runUnlock(std::string typed, std::function<bool()> stillShown);
  Credentials credentialsFor(const std::string& typed, const std::string& trimmed) const;
  Task<void> tryServer(const Credentials& credentials, ServerAttempt& attempt) const;
  Task<void> tryCurrentAccount(const Credentials& credentials, ServerAttempt& attempt) const;
  Task<void> tryServerWraps(const Credentials& credentials, ServerAttempt& attempt) const;
  Task<FolderAttempt> tryFolder(const Credentials& credentials, bool serverUnlocked) const;
  Task<void> runFollowUps(const Credentials& credentials, std::optional<crypto::SecretText> password) const;
  Task<void> finishWhileShown(const std::function<bool()>& stillShown) const;
  bool hasSyncFolder() const;
  void trace(const std::string& message) const;
  void changed();

  RecoveryUnlockServices services_;
  RecoveryUnlockInputs inputs_;
  access::RecoveryStageTelemetry telemetry_;
  bool unlocking_ = false;
  std::optional<std::string> error_message_;
  bool obscured_ = true;
  std::function<void()> on_change_;
};

}  // namespace qv::encryption_settings
