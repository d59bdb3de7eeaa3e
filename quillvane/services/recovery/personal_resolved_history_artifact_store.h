// The resolved Personal history of a pending recovery, kept on disk sealed
// under the caller's key, at most one file per operation and kind (this
// device's resolution, and the resolution among competing candidates), each
// with its receipt in the profile's secure storage. Files are written once
// through a flushed temporary sibling and never rewritten; a receipt is
// written only after its file was read back and verified, and every later
// use opens and verifies the file again. Work on one operation runs one call
// at a time within the process and under an exclusive, non-blocking file lock
// against other processes. Decrypting and parsing run off the loop.
//
// The store's own failures are PersonalRecoveryResolutionException; the
// cleanup's binding and verification failures crypto::StateError. Errors of
// the builder, the verifier, the file system (a lock held elsewhere
// included) and the secure storage pass unchanged.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane/services/recovery/personal_recovery_history_comparison.h"
#include "quillvane/services/recovery/personal_recovery_history_resolution.h"
#include "quillvane/services/recovery/personal_recovery_resolved_artifact.h"
#include "quillvane_crypto/bytes.h"

namespace qv {
class SecureStorage;
}

namespace qv::recovery {

inline constexpr char kResolvedHistoryReceiptKey[] = "local_recovery_resolved_history_receipt_v1";
inline constexpr char kCandidateResolvedHistoryReceiptKey[] = "local_recovery_candidate_resolved_history_receipt_v1";
inline constexpr char kResolvedHistoryFileName[] = "resolved-history.v1.enc";
inline constexpr char kCandidateResolvedHistoryFileName[] = "candidate-resolved-history.v1.enc";
inline constexpr char kResolvedHistoryLockFileName[] = ".resolved-history.v1.lock";
inline constexpr char kResolvedHistoryEnvelopeContract[] = "personal_resolved_history_envelope.v1";
inline constexpr char kCandidateResolvedHistoryEnvelopeContract[] = "personal_candidate_resolved_history_envelope.v1";

enum class PersonalResolvedHistoryKind { plain, candidate };

class PersonalResolvedHistoryStoredArtifact {
 public:
  PersonalResolvedHistoryStoredArtifact(PersonalResolvedHistoryReference receipt,
                                        PersonalResolvedHistoryArtifact artifact)
      : receipt(std::move(receipt)), artifact(std::move(artifact)) {}

  PersonalResolvedHistoryReference receipt;
  PersonalResolvedHistoryArtifact artifact;
};

// Produces the artifact when none is stored yet.
using PersonalResolvedHistoryBuilder = std::function<Task<PersonalResolvedHistoryArtifact>()>;
// Fails when the opened artifact is not acceptable to the caller.
using PersonalResolvedHistoryVerifier = std::function<Task<void>(const PersonalResolvedHistoryArtifact&)>;

class PersonalResolvedHistoryArtifactStore {
 public:
  // crypto::ArgumentError for "profileId" when it is blank.
  PersonalResolvedHistoryArtifactStore(std::string profileId, std::filesystem::path root,
                                       std::shared_ptr<SecureStorage> storage);

  // The stored artifact of this device's resolution, verified, or the one
  // `builder` makes, written, read back and verified. A stored one must carry
  // the request's mode and choices.
  Task<PersonalResolvedHistoryStoredArtifact> persistOrReuse(PersonalRecoveryResolutionBinding binding,
                                                             PersonalResolvedHistoryBuilder builder,
                                                             std::string candidatePersonalDekId,
                                                             crypto::SecretKey key,
                                                             PersonalRecoveryResolutionRequest request,
                                                             PersonalResolvedHistoryVerifier verifier);
  // The same for the resolution among competing candidates (a merge without
  // choices of its own).
  Task<PersonalResolvedHistoryStoredArtifact> persistCandidateOrReuse(PersonalRecoveryResolutionBinding binding,
                                                                      PersonalResolvedHistoryBuilder builder,
                                                                      std::string candidatePersonalDekId,
                                                                      crypto::SecretKey key,
                                                                      PersonalResolvedHistoryVerifier verifier);
  // This device's stored artifact after a restart, or none when neither file
  // nor receipt exists; a file without receipt gets its receipt.
  Task<std::optional<PersonalResolvedHistoryStoredArtifact>> reopenAfterRestart(
      PersonalRecoveryResolutionBinding binding, std::string candidatePersonalDekId, crypto::SecretKey key,
      PersonalResolvedHistoryVerifier verifier);
  // The candidate artifact when one exists, else this device's; the binding
  // is the one protected inside the file. Both file and receipt must exist.
  Task<PersonalResolvedHistoryStoredArtifact> reopenForForwardRecovery(std::string candidatePersonalDekId,
                                                                       crypto::SecretKey key, std::string operationId,
                                                                       PersonalResolvedHistoryVerifier verifier);
  // Deletes the operation's files and receipts once the recovery completed;
  // nothing stored is fine. The directory and its lock file stay.
  Task<void> removeAfterCompletion(std::string operationId);

  // Where an operation's file of `kind` lives; the operation id must be a
  // UUID (std::invalid_argument otherwise).
  std::filesystem::path fileFor(PersonalResolvedHistoryKind kind, const std::string& operationId) const;

 private:
  Task<PersonalResolvedHistoryStoredArtifact> persistKind(PersonalResolvedHistoryKind kind,
                                                          PersonalRecoveryResolutionBinding binding,
                                                          PersonalResolvedHistoryBuilder builder,
                                                          std::string candidatePersonalDekId, crypto::SecretKey key,
                                                          PersonalRecoveryResolutionRequest request,
                                                          PersonalResolvedHistoryVerifier verifier);
  void checkInput(const PersonalRecoveryResolutionBinding& binding, const std::string& candidatePersonalDekId,
                  const crypto::SecretKey& key) const;
  Task<std::optional<PersonalResolvedHistoryReference>> readReceipt(PersonalResolvedHistoryKind kind);
  Task<void> writeReceipt(PersonalResolvedHistoryKind kind, const PersonalResolvedHistoryReference& receipt);
  Task<PersonalResolvedHistoryStoredArtifact> open(PersonalResolvedHistoryKind kind, std::string operationId,
                                                   std::string candidatePersonalDekId, crypto::SecretKey key,
                                                   std::optional<PersonalRecoveryResolutionBinding> expected);
  Task<void> write(PersonalResolvedHistoryKind kind, const PersonalResolvedHistoryArtifact& artifact,
                   crypto::SecretKey key);

  std::string profile_id_;
  std::filesystem::path root_;
  std::shared_ptr<SecureStorage> storage_;
};

}  // namespace qv::recovery
