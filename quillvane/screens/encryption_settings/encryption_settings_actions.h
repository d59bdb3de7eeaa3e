// The device actions of the "Data access" page: turning protection off on
// this device, the exceptional local Personal re-key, unlocking and setting
// up Personal Access, and the migration of plaintext records after a
// set-up. They keep no state of their own: each runs on the page's state,
// asks through the page's prompts and dialogs, shows its outcome as a
// transient message and reloads the page's status. Every operation tests
// that the page is still shown after each wait and stops silently when not.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/async/task.h"
#include "quillvane/screens/encryption_settings/encryption_settings_hooks.h"
#include "quillvane/screens/encryption_settings/encryption_settings_prompts.h"
#include "quillvane/screens/encryption_settings/encryption_settings_state.h"
#include "quillvane/services/recovery/local_personal_crypto_reset_orchestrator.h"

namespace qv {
class PersonalAuthorityReconstructionLifecycle;
namespace schema {
class Database;
}
namespace epochs {
class EpochPrivacyService;
}
}  // namespace qv

namespace qv::encryption_settings {

// What the actions take beyond the page's services. The three resolvers are
// asked when an action needs them; the lifecycle may be absent.
struct EncryptionSettingsActionCollaborators {
  std::function<std::shared_ptr<schema::Database>()> database;
  std::function<std::shared_ptr<epochs::EpochPrivacyService>()> privacy;
  std::function<std::shared_ptr<PersonalAuthorityReconstructionLifecycle>()> authorityLifecycle;
  std::shared_ptr<EncryptionSettingsPrompts> prompts;

  // The session's services, and the page's dialogs as prompts.
  static EncryptionSettingsActionCollaborators fromContainer();
};

using StatePtr = std::shared_ptr<EncryptionSettingsState>;

// Turning protection off on this device.
class EncryptionSettingsDisableActions {
 public:
  explicit EncryptionSettingsDisableActions(EncryptionSettingsActionCollaborators with) : with_(std::move(with)) {}

  // Refused while any sync is configured; otherwise disableEncryption.
  Task<void> toggleEncryption(StatePtr state);
  // Asks first; decrypts every protected record before any write and
  // changes nothing when one of them does not open.
  Task<void> disableEncryption(StatePtr state);
  Task<void> clearEncryptionKeysWithQaObservation(StatePtr state);
  // Every key of this profile leaves memory and the keyring. The shared
  // folder's wraps stay: other devices unlock through them.
  Task<void> clearEncryptionKeys(StatePtr state);

 private:
  Task<bool> removeProtection(StatePtr state);

  EncryptionSettingsActionCollaborators with_;
};

// Re-key, unlock and set-up.
class EncryptionSettingsRecoveryActions {
 public:
  explicit EncryptionSettingsRecoveryActions(EncryptionSettingsActionCollaborators with) : with_(std::move(with)) {}

  Task<void> startLocalPersonalRekey(StatePtr state);
  // A failure after a successful unlock passes on.
  Task<void> showRecoveryUnlock(StatePtr state);
  // Offers an existing access method first when one was saved anywhere.
  Task<void> showEncryptionOnboarding(StatePtr state);
  Task<void> showNewEncryptionOnboarding(StatePtr state);

 private:
  Task<void> completeRekey(StatePtr state, recovery::LocalPersonalRekeyPreparation preparation);

  EncryptionSettingsActionCollaborators with_;
};

// The page's buttons over both groups.
class EncryptionSettingsDeviceActions final : public EncryptionSettingsActions {
 public:
  explicit EncryptionSettingsDeviceActions(EncryptionSettingsActionCollaborators with)
      : disable_(with), recovery_(std::move(with)) {}

  Task<void> toggleEncryption(StatePtr state) override { return disable_.toggleEncryption(std::move(state)); }
  Task<void> startLocalPersonalRekey(StatePtr state) override {
    return recovery_.startLocalPersonalRekey(std::move(state));
  }
  Task<void> showRecoveryUnlock(StatePtr state) override { return recovery_.showRecoveryUnlock(std::move(state)); }
  Task<void> showEncryptionOnboarding(StatePtr state) override {
    return recovery_.showEncryptionOnboarding(std::move(state));
  }

  EncryptionSettingsDisableActions& disable() { return disable_; }
  EncryptionSettingsRecoveryActions& recovery() { return recovery_; }

 private:
  EncryptionSettingsDisableActions disable_;
  EncryptionSettingsRecoveryActions recovery_;
};

// "record" or "records": singular only for exactly one.
std::string recordWord(std::int64_t count);

}  // namespace qv::encryption_settings
