// The recovery rollback journal: the six crash-safe steps of rolling a local
// Personal recovery back to its source, and the profile's personal-change
// lock while that rollback is journaled and not completed. Only the
// rollback's own sync restore passes the lock, inside a capability this
// store grants under its private context key at the step before completion.
//
// Failures: crypto::FormatError for a stored document that breaks the
// reading rules (so a malformed journal blocks every personal change until
// it is replaced), crypto::StateError for a refused write or advance,
// PersonalRecoveryRollbackMutationBlocked from the lock. Storage failures
// pass through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/context.h"
#include "base/async/serial_gate.h"
#include "base/async/task.h"
#include "quillvane/services/profile/secure_storage.h"
#include "quillvane/services/recovery/personal_recovery_rollback_binding.h"
#include "quillvane_crypto/errors.h"

namespace qv::journals {

using Json = nlohmann::ordered_json;

inline constexpr char kPersonalRecoveryRollbackJournalKey[] = "personal_recovery_rollback_journal_v1";

enum class PersonalRecoveryRollbackPhase {
  artifactPrepared,
  holdPrepared,
  localAdopted,
  portalReceiptPersisted,
  localMaterialCleaned,
  completed,
};

// The stored snake-case name ("local_material_cleaned").
std::string rollbackPhaseName(PersonalRecoveryRollbackPhase phase);
std::optional<PersonalRecoveryRollbackPhase> rollbackPhaseNamed(const std::string& name);

class PersonalRecoveryRollbackMutationBlocked : public std::runtime_error {
 public:
  PersonalRecoveryRollbackMutationBlocked()
      : std::runtime_error("Personal changes are unavailable while recovery rollback is active.") {}
};

class PersonalRecoveryRollbackJournal {
 public:
  std::string profileId;
  recovery::PersonalRecoveryRollbackBinding binding;
  PersonalRecoveryRollbackPhase phase = PersonalRecoveryRollbackPhase::artifactPrepared;
  std::string observationVersion;
  Json artifactReceipt;
  Json candidateBackupIdentity;
  // Present together or not at all.
  std::optional<std::string> recoveryCapability;
  std::optional<std::int64_t> cutoverGeneration;
  std::optional<std::string> holdGeneration;  // a UUID or "local-only"
  std::optional<Json> localAdoption;
  std::optional<Json> portalReceipt;
  std::optional<std::string> uploadRebaseline;
  std::string syncSelection = "disabled";  // or "http"

  struct Advance {
    std::optional<std::string> holdGeneration;
    std::optional<Json> localAdoption;
    std::optional<Json> portalReceipt;
    std::optional<std::string> uploadRebaseline;
  };
  // A copy at `next` (the same phase or the following one) with the given
  // values replacing the stored ones; anything else fails with
  // "Rollback journal phases must advance monotonically.".
  PersonalRecoveryRollbackJournal advance(PersonalRecoveryRollbackPhase next, Advance values = {}) const;

  // The document the rollback flow sends to complete a held rollback.
  Json completionRequest() const;
  // Whether `receipt` completes this journal: the local-only form for a
  // "local-only" hold, the server form (with its replay digest) otherwise.
  bool validatesPortalReceipt(const Json& receipt) const;

  Json toJson() const;
  // The reading rules; fails with the format errors of the journal.
  static PersonalRecoveryRollbackJournal fromJson(const Json& document, const std::string& profileId);
};

class PersonalRecoveryRollbackJournalStore {
 public:
  PersonalRecoveryRollbackJournalStore(std::string profileId, std::shared_ptr<SecureStorage> storage);

  Task<std::optional<PersonalRecoveryRollbackJournal>> read();
  Task<void> write(PersonalRecoveryRollbackJournal journal);

  // Completes, or fails with PersonalRecoveryRollbackMutationBlocked.
  Task<void> assertPersonalMutationAllowed();

  // Runs `action` with the restore capability for the journal's operation;
  // fails with "Rollback sync restore is not ready." unless the journal is
  // at the step before completion. The capability reaches every task the
  // action starts and stops counting when the action ends.
  template <class T>
  Task<T> runAuthorizedSyncRestore(std::function<Task<T>()> action) {
    auto capability = co_await grantRestoreCapability();
    Task<T> inner = withContext(restoreKey_, capability, action());
    struct Revoke {
      std::shared_ptr<SyncRestoreCapability> capability;
      ~Revoke() { capability->active = false; }
    } revoke{capability};
    co_return co_await std::move(inner);
  }

  const std::string& profileId() const { return profileId_; }

 private:
  struct SyncRestoreCapability {
    std::string operationId;
    bool active = true;
  };
  using CapabilityRef = std::shared_ptr<SyncRestoreCapability>;

  Task<CapabilityRef> grantRestoreCapability();
  Task<std::optional<std::pair<PersonalRecoveryRollbackJournal, std::string>>> readStored();

  std::string profileId_;
  std::shared_ptr<SecureStorage> storage_;
  ContextKey<CapabilityRef> restoreKey_{"personal_recovery_sync_restore"};
  std::shared_ptr<SerialGate> writes_ = std::make_shared<SerialGate>();
};

}  // namespace qv::journals
