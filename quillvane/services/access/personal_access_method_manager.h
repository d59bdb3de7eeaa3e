// PersonalAccessMethodManager: the user's Access Codes and Access Passwords,
// each a wrap of the current user master key held on up to three targets:
// "local" (this device, through the key manager), "http" (the account) and
// "filesystem" (the shared sync folder). It reads all three into one
// inventory, and adds, verifies, revokes and replaces methods from a fresh
// inventory each time.
//
// Wrap ids come from the account and the folder; one names a URL path or a
// file only after it passed the UUID test. The changing operations run one
// after another: a verify that re-stores a record while a revoke of the same
// method deletes it would otherwise bring the revoked method back.
// Loop thread only; secrets never reach a log line.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/async/serial_gate.h"
#include "base/async/task.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/provisioning/epoch_key_provisioning_service.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"
#include "quillvane_crypto/random_source.h"
#include "quillvane_crypto/records/key_wrap_record.h"
#include "quillvane_crypto/records/legacy_recovery_wrap_record.h"
#include "quillvane_crypto/secret_text.h"

namespace qv::access {

enum class PersonalAccessMethodType { accessCode, accessPassword };

inline constexpr char kLocalTarget[] = "local";
inline constexpr char kHttpTarget[] = "http";
inline constexpr char kFilesystemTarget[] = "filesystem";

// Without leading and trailing whitespace.
std::string trimmedText(std::string_view text);

// "recovery" or "recovery_password".
std::string_view wrapTypeOf(PersonalAccessMethodType type);

// The wrap id test: the nil and all-f UUIDs, or the hyphenated form with
// version 0 to 8 and variant 8, 9, a or b, in either letter case.
bool passesWrapIdTest(std::string_view text);

struct PersonalAccessMethod {
  crypto::KeyWrapRecord record;
  bool isCurrent = false;
  crypto::AccessMethodTargetStatuses targetStatuses;
  std::map<std::string, crypto::KeyWrapRecord> targetRecords;

  bool canManage() const;
  std::optional<std::string> label() const;
  std::string creationContext() const;
  bool hasRecordOn(const std::string& target) const { return targetRecords.contains(target); }
  // Holds a record there, or a status that is neither localOnly nor removed.
  bool requiresRemovalFrom(const std::string& target) const;
};

struct PersonalAccessMethodInventory {
  std::optional<std::string> currentUmkKeyId;
  std::vector<PersonalAccessMethod> currentMethods;
  std::vector<PersonalAccessMethod> olderMethods;
  std::vector<crypto::LegacyRecoveryWrapRecord> legacyRecords;
  std::map<std::string, std::string> refreshErrors;

  std::vector<PersonalAccessMethod> allMethods() const;
  std::optional<PersonalAccessMethod> find(std::string_view wrapId) const;
};

struct PersonalAccessMethodAddResult {
  crypto::KeyWrapRecord record;
  std::optional<std::string> recoveryCode;  // shown once, never stored
  std::map<std::string, std::string> publicationErrors;
};

struct PersonalAccessMethodRevokeResult {
  std::map<std::string, std::string> targetOutcomes;  // "removed", "failed", "retained_for_retry"
  bool fullyRevoked = false;
};

// Whether two records of one wrap id carry the same cryptographic material:
// the same identity fields, deeply equal envelopes and metadata (without
// "kek", which must equal the envelope's kek block).
bool sameCryptographicMaterial(const crypto::KeyWrapRecord& a, const crypto::KeyWrapRecord& b);

class PersonalAccessMethodManager {
 public:
  struct Collaborators {
    std::shared_ptr<keys::EpochKeyManager> keyManager;
    std::function<bool()> isHttpSyncEnabled;
    std::function<std::string()> getSyncRoot;
    std::shared_ptr<keys::EpochKeyProvisioningService> keyProvisioningService;  // none when signed out
    std::shared_ptr<FilesystemKeyStore> filesystemKeyStore;
    std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> recoveryPendingStore;
    crypto::RandomSource* secureRandom = nullptr;  // the process's source when none
    const Clock* clock = nullptr;                  // the system clock when none
  };

  explicit PersonalAccessMethodManager(Collaborators collaborators);

  Task<PersonalAccessMethodInventory> inspect();

  Task<PersonalAccessMethodAddResult> add(std::string label, std::optional<crypto::SecretText> password,
                                          PersonalAccessMethodType type);
  Task<bool> verify(std::optional<crypto::SecretText> recoveryPassword, std::optional<crypto::SecretKey> recoverySecret,
                    std::string target, std::string wrapId);
  Task<PersonalAccessMethodRevokeResult> revoke(std::string wrapId);
  Task<void> completeReplacement(std::string newWrapId, std::string oldWrapId);

 private:
  Task<void> guard();
  Task<PersonalAccessMethodRevokeResult> revokeSerialised(std::string wrapId);
  Task<void> settleRemoval(const PersonalAccessMethod& method, std::string target, bool removed,
                           PersonalAccessMethodRevokeResult& result);
  Task<crypto::KeyWrapRecord> recordToVerify(const PersonalAccessMethod& method, const std::string& target);
  bool httpEnabled() const;
  std::string syncRoot() const;

  Collaborators c_;
  SerialGate changes_;
};

}  // namespace qv::access
