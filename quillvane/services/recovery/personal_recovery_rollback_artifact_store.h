// The rollback artifact of a recovery operation, kept on disk sealed under
// the source Personal DEK, with its receipt in the profile's secure storage
// (one container holding every operation's receipt). The file is written
// once; a later preparation must describe the same rollback plan and then
// gets the stored file back, so a rollback resumed at any point puts back
// exactly the history it started with. Nothing is ever deleted here. Its one
// caller runs one rollback at a time, so the store has no lock or queue.
//
// Refusals are crypto::FormatError or crypto::StateError with the messages
// below; the artifact readers' own errors, the cipher's
// crypto::AuthenticationError, file and secure-storage errors pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/async/task.h"
#include "quillvane/services/recovery/personal_recovery_rollback_artifact.h"
#include "quillvane/services/recovery/personal_recovery_rollback_binding.h"
#include "quillvane_crypto/bytes.h"

namespace qv {
class SecureStorage;
}

namespace qv::recovery {

inline constexpr char kRollbackArtifactReceiptKey[] = "personal_recovery_rollback_artifact_receipt_v1";
inline constexpr char kRollbackArtifactFileName[] = "personal-recovery-rollback.v1.enc";
inline constexpr char kRollbackEnvelopeContract[] = "personal_recovery_rollback_envelope.v1";
inline constexpr char kRollbackReceiptsContract[] = "personal_recovery_rollback_artifact_receipts.v1";

class PersonalRecoveryStoredRollbackArtifact {
 public:
  PersonalRecoveryStoredRollbackArtifact(PersonalRecoveryRollbackArtifactReference receipt,
                                         PersonalRecoveryRollbackArtifact artifact)
      : receipt(std::move(receipt)), artifact(std::move(artifact)) {}

  PersonalRecoveryRollbackArtifactReference receipt;
  PersonalRecoveryRollbackArtifact artifact;
};

class PersonalRecoveryRollbackArtifactStore {
 public:
  // crypto::ArgumentError for "profileId" when it is blank.
  PersonalRecoveryRollbackArtifactStore(std::string profileId, std::filesystem::path root,
                                        std::shared_ptr<SecureStorage> storage);

  // Writes `artifact` when nothing is stored for its operation, else opens
  // the stored one, which must hold the same plan (records may have been
  // sealed afresh meanwhile): the stored records come back. The server
  // counts are those of the snapshot the rollback was prepared from.
  Task<PersonalRecoveryStoredRollbackArtifact> persistOrReuse(PersonalRecoveryRollbackArtifact artifact,
                                                              std::int64_t serverRecordCount,
                                                              std::int64_t serverTombstoneCount,
                                                              crypto::SecretKey key);
  // The prepared artifact; both its file and its receipt must exist.
  Task<PersonalRecoveryStoredRollbackArtifact> reopen(PersonalRecoveryRollbackBinding binding, crypto::SecretKey key);

  // Where an operation's file lives; the id must be a UUID
  // (crypto::FormatError "Malformed rollback artifact binding." otherwise).
  std::filesystem::path fileFor(const std::string& operationId) const;

 private:
  void checkKey(const PersonalRecoveryRollbackBinding& binding, const crypto::SecretKey& key) const;
  Task<std::optional<PersonalRecoveryRollbackArtifactReference>> readReceipt(
      const PersonalRecoveryRollbackBinding& binding);
  Task<void> writeReceipt(const PersonalRecoveryRollbackArtifactReference& receipt);
  Task<PersonalRecoveryStoredRollbackArtifact> open(const PersonalRecoveryRollbackBinding& binding,
                                                    std::int64_t serverRecordCount, std::int64_t serverTombstoneCount,
                                                    const crypto::SecretKey& key);

  std::string profile_id_;
  std::filesystem::path root_;
  std::shared_ptr<SecureStorage> storage_;
};

}  // namespace qv::recovery
