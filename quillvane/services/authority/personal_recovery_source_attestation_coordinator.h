// PersonalRecoverySourceAttestationCoordinator: attests the pending local
// recovery's retained source package to the backend. It builds the prepare
// request from the retained backup, answers the server's challenge with the
// proof opened by the retained source UMK, commits it and ends with an exact
// read-back of the binding receipt. Every step is journaled first; a stopped
// run resumes from the journal, and a finished one stays journaled, so later
// calls re-verify and read back instead of attesting again.
//
// Promises: one attestation in flight, shared by every caller; the package
// (hold, operation, backup binding) is re-checked before and after every
// step that builds or sends; an expired challenge is asked for again once;
// a failure leaves the journal at the phase last written. The retained UMK,
// the opened private key and the proof secret stay in zeroing types and
// reach no log or message. Loop thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/completer.h"
#include "base/async/task.h"
#include "quillvane/services/authority/personal_recovery_source_attestation_contract.h"
#include "quillvane/services/profile/journals/personal_recovery_source_attestation_journal.h"

namespace qv {
class KeyWrapRemoteService;
class QuillvaneApiService;
namespace keys {
class EpochKeyManager;
}
namespace recovery_hold {
class LocalRecoveryPendingStateStore;
}
namespace recovery {
class LocalRecoverySourceBackupService;
}
}  // namespace qv

namespace qv::authority {

enum class PersonalRecoverySourceAttestationStatus { attested };

struct PersonalRecoverySourceAttestationResult {
  PersonalRecoverySourceAttestationStatus status = PersonalRecoverySourceAttestationStatus::attested;
  // The verified "personal_recovery_source_authority_binding.v1".
  AttestationJson receipt;
};

struct PersonalRecoverySourceAttestationCollaborators {
  std::shared_ptr<QuillvaneApiService> api;
  std::shared_ptr<KeyWrapRemoteService> remote;
  // Held, not used by these operations.
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold;
  std::shared_ptr<recovery::LocalRecoverySourceBackupService> backups;
  std::shared_ptr<journals::PersonalRecoverySourceAttestationJournalStore> journals;
  std::string canonicalPrincipalId;
  std::filesystem::path databasePath;
  // None: random UUID v4.
  std::function<std::string()> uuid;
};

class PersonalRecoverySourceAttestationCoordinator
    : public std::enable_shared_from_this<PersonalRecoverySourceAttestationCoordinator> {
 public:
  using Journal = journals::PersonalRecoverySourceAttestationJournal;
  using Result = PersonalRecoverySourceAttestationResult;

  explicit PersonalRecoverySourceAttestationCoordinator(PersonalRecoverySourceAttestationCollaborators with);

  // Joins the attestation in flight, or starts one.
  Task<Result> startAttestation();

  // The identity ownership proof response for an identity ownership
  // challenge, opened with the same retained source authority.
  Task<AttestationJson> buildIdentityOwnershipProof(AttestationJson bindingReceipt, AttestationJson prepareResponse,
                                                    AttestationJson prepareRequest);

  // --- The checks that need the hold, the server or the keys
  Task<AttestationJson> buildCommitRequest(AttestationJson prepareResponse, AttestationJson prepareRequest);
  Task<void> validateSourceAuthority(AttestationJson selection, AttestationJson prepareRequest);
  Task<void> validatePersistedCommit(Journal journal);

  const std::string& canonicalPrincipalId() const { return principal_; }

 private:
  struct PackageMemo;

  Task<Result> attest();
  Task<Result> resume(Journal journal, std::shared_ptr<PackageMemo> memo);
  Task<void> assertPackageUnchanged(const Journal& journal, std::shared_ptr<PackageMemo> memo);
  Task<AttestationJson> currentBinding(std::shared_ptr<PackageMemo> memo);
  Task<AttestationJson> get(std::string path);
  Task<AttestationJson> post(std::string path, AttestationJson body);
  AttestationJson answerOf(int status, const std::string& body) const;

  std::shared_ptr<QuillvaneApiService> api_;
  std::shared_ptr<KeyWrapRemoteService> remote_;
  std::shared_ptr<keys::EpochKeyManager> keys_;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold_;
  std::shared_ptr<recovery::LocalRecoverySourceBackupService> backups_;
  std::shared_ptr<journals::PersonalRecoverySourceAttestationJournalStore> journals_;
  std::string principal_;
  std::filesystem::path database_path_;
  std::function<std::string()> uuid_;
  PersonalRecoverySourceAttestationProofCrypto proof_;
  std::optional<Completer<Result>> running_;
};

}  // namespace qv::authority
