// PersonalIdentityOwnershipMutationCoordinator: the identity repair of a
// pending local recovery. For one alias the user confirmed it checks that the
// alias is eligible, attests the retained source package, journals the
// prepare request and walks the four server steps ("challenges/", "proofs/",
// "commits/", "verifications/"), journaling every answer before the next
// step and ending with a postflight preflight and the server's verification.
//
// Promises: every retry sends the journaled document again, unchanged; only
// a challenge the server reissues (once per call) leads to a new proof
// response. The source package is re-checked before each of the first three
// steps. One repair in flight: a call for the same alias joins it, a call for
// another alias fails "identity_ownership_request_conflict" and sends
// nothing. A verified journal answers its alias with success and is replaced
// by the first journal of another alias. Every failure is a
// PersonalIdentityOwnershipMutationException, or passes unchanged from the
// preflight, the attestation or the hold; the journal stays as last written.
// Nothing is logged. Loop thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/completer.h"
#include "base/async/task.h"
#include "quillvane/services/profile/journals/personal_identity_ownership_mutation_journal.h"
#include "quillvane/services/recovery/personal_identity_ownership_mutation_contract.h"

namespace qv {
class QuillvaneApiService;
namespace authority {
class PersonalRecoverySourceAttestationCoordinator;
}
namespace recovery_hold {
class LocalRecoveryPendingStateStore;
}
}  // namespace qv

namespace qv::recovery {

class LocalRecoverySourceBackupService;
class PersonalIdentityOwnershipPreflightClient;

// The success value of a repair; it carries nothing.
struct PersonalIdentityOwnershipMutationResult {};

struct PersonalIdentityOwnershipMutationCollaborators {
  std::shared_ptr<QuillvaneApiService> api;
  std::shared_ptr<PersonalIdentityOwnershipPreflightClient> preflight;
  std::shared_ptr<authority::PersonalRecoverySourceAttestationCoordinator> attestation;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold;
  std::shared_ptr<LocalRecoverySourceBackupService> backups;
  std::shared_ptr<journals::PersonalIdentityOwnershipMutationJournalStore> journals;
  std::string canonicalPrincipalId;
  std::filesystem::path databasePath;
  // None: random UUID v4.
  std::function<std::string()> uuid;
};

class PersonalIdentityOwnershipMutationCoordinator
    : public std::enable_shared_from_this<PersonalIdentityOwnershipMutationCoordinator> {
 public:
  using Result = PersonalIdentityOwnershipMutationResult;
  using Journal = journals::PersonalIdentityOwnershipMutationJournal;

  explicit PersonalIdentityOwnershipMutationCoordinator(PersonalIdentityOwnershipMutationCollaborators with);

  // Repairs `aliasId`, or joins the repair of the same alias in flight.
  Task<Result> bindConfirmedAlias(std::string aliasId);
  // Resumes the journaled repair; "identity_ownership_request_not_found"
  // without one. Never joins a bindConfirmedAlias in flight.
  Task<Result> resumeSafely();

 private:
  struct InFlight {
    std::string aliasId;
    Completer<Result> done;
  };

  Task<Result> safely(Task<Result> work);
  Task<Result> start(std::string aliasId);
  Task<Result> resumeJournal();
  Task<Result> resume(Journal journal, std::optional<IdentityMutationJson> bindingReceipt);
  Task<Journal> requestChallenge(Journal journal, std::optional<IdentityMutationJson> bindingReceipt);
  Task<Journal> answerChallenge(Journal journal);
  Task<Journal> commit(Journal journal);
  Task<Journal> postflight(Journal journal);
  Task<Journal> verify(Journal journal);
  void recheckStored(const Journal& journal) const;
  Task<void> assertPackageUnchanged(const Journal& journal);
  Task<IdentityMutationJson> attestedReceipt();
  Task<IdentityMutationJson> post(const char* step, IdentityMutationJson body);
  Task<Journal> write(Journal journal);

  std::shared_ptr<QuillvaneApiService> api_;
  std::shared_ptr<PersonalIdentityOwnershipPreflightClient> preflight_;
  std::shared_ptr<authority::PersonalRecoverySourceAttestationCoordinator> attestation_;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold_;
  std::shared_ptr<LocalRecoverySourceBackupService> backups_;
  std::shared_ptr<journals::PersonalIdentityOwnershipMutationJournalStore> journals_;
  std::string principal_;
  std::filesystem::path database_path_;
  std::function<std::string()> uuid_;
  std::shared_ptr<InFlight> running_;
};

}  // namespace qv::recovery
