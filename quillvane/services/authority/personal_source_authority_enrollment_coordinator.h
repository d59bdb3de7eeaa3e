// PersonalSourceAuthorityEnrollmentCoordinator: enrolls the account's source
// authority on the backend. It reads where the account stands, opens an
// enrollment request, answers the server's possession-proof challenge,
// commits the proof and ends with an exact read-back; every step is written
// to the enrollment journal first, so the next run of any kind resumes where
// a stopped one ended and resends the journaled requests unchanged.
//
// Promises: one run at a time (the same kind and binding join the running
// one, any other waits for it to end); the local-recovery hold is re-checked
// before every request and journal write of a non-promotion run; a failure
// never writes or clears the journal; key material stays in zeroing types and
// no log line or result carries server text, ids or keys. Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/clock.h"
#include "base/async/completer.h"
#include "base/async/task.h"
#include "quillvane/services/authority/possession_proof.h"
#include "quillvane/services/authority/source_authority_enrollment_contract.h"
#include "quillvane/services/profile/journals/personal_possession_proof_journals.h"

namespace qv {
class AppLogger;
class KeyWrapRemoteService;
namespace recovery_hold {
class LocalRecoveryPendingStateStore;
}
class QuillvaneApiService;
struct HttpResponse;
namespace keys {
class EpochKeyManager;
}
}  // namespace qv

namespace qv::authority {

// A status outside 2xx (and 409 for a POST); the message names the method,
// the path without its query and the status.
class EnrollmentHttpFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Signed in, but the session's authentication is not available now.
class PersonalAccessSetupConnectionUnavailable : public std::runtime_error {
 public:
  PersonalAccessSetupConnectionUnavailable() : std::runtime_error("PersonalAccessSetupConnectionUnavailable") {}
};

enum class PersonalSourceAuthorityEnrollmentRun { automatic, virginBootstrap, stagedBootstrap, recoveryPromotion };

struct PersonalSourceAuthorityEnrollmentResult {
  PersonalSourceAuthorityEnrollmentStatus status = PersonalSourceAuthorityEnrollmentStatus::enrollmentPending;
  bool attempted = false;
  std::optional<std::string> message;
};

class PersonalSourceAuthorityEnrollmentCoordinator
    : public std::enable_shared_from_this<PersonalSourceAuthorityEnrollmentCoordinator> {
 public:
  using Journal = journals::PersonalSourceAuthorityEnrollmentJournal;
  using JournalStore = journals::PersonalSourceAuthorityEnrollmentJournalStore;
  using Result = PersonalSourceAuthorityEnrollmentResult;
  using Status = PersonalSourceAuthorityEnrollmentStatus;

  PersonalSourceAuthorityEnrollmentCoordinator(std::shared_ptr<QuillvaneApiService> api,
                                               std::shared_ptr<KeyWrapRemoteService> remote,
                                               std::shared_ptr<keys::EpochKeyManager> keyManager,
                                               std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold,
                                               std::shared_ptr<JournalStore> journals, std::shared_ptr<AppLogger> log,
                                               const Clock& clock = SystemClock::instance());

  // --- Runs (one at a time)
  Task<Result> runAutomatic();
  Task<Result> runVirginBootstrap();
  Task<Result> runStagedBootstrap(std::string setupRequestId);
  Task<Result> runRecoveryPromotion();

  // --- Reads: not serialized with the runs; inspectStatus never fails.
  Task<std::optional<Status>> inspectStatus();
  Task<bool> isPortalConnected();

  // --- The proof and the checks the lineage coordinator shares
  Task<Json> buildProof(Json challenge, std::string expectedRequestId,
                        const PossessionProofProtocol& protocol = PossessionProofProtocol::enrollment());
  Task<Json> buildCheckpointPossessionProof(Json challenge, std::string expectedRequestId);
  std::string canonicalAuthorityDigestOf(const Json& document) const { return canonicalAuthorityDigest(document); }
  Task<void> verifyAuthorityKeypairEvidence(Json evidence);
  // Steps of the enrolled status's check that need the server, after the
  // pure ones; with a journal's challenge, also the binding to it.
  Task<void> verifyEnrolledPayload(Json document, std::optional<Json> journaledChallenge = std::nullopt);

  // The three functions, bound to this coordinator, that the lineage
  // coordinator takes.
  struct LineageFunctions {
    std::function<Task<Json>(Json, std::string)> buildCheckpointPossessionProof;
    std::function<std::string(const Json&)> canonicalAuthorityDigest;
    std::function<Task<void>(Json)> verifyAuthorityKeypairEvidence;
  };
  LineageFunctions lineageFunctions();

 private:
  struct Flight;
  using Action = std::function<Task<Result>()>;

  Task<Result> exclusive(PersonalSourceAuthorityEnrollmentRun kind, std::optional<std::string> binding, Action action);
  static Task<void> fly(std::shared_ptr<PersonalSourceAuthorityEnrollmentCoordinator> self,
                        std::shared_ptr<Flight> flight, Action action);

  Task<Result> automaticRun(bool virgin);
  Task<Result> automaticSteps(bool virgin);
  Task<Result> mappedFailure(std::exception_ptr error);
  Task<bool> ensureCurrentKeypair(const crypto::SecretKey& umk, const std::string& umkKeyId, bool virgin);
  Task<Result> stagedRun(std::string setupRequestId);
  Task<Result> promotionRun();

  // Resume: none when the hold stops a non-promotion run at a check.
  Task<Result> resume(Journal journal, bool promotion);
  Task<std::optional<Result>> resumePrepare(Journal& journal, bool promotion);
  Task<std::optional<Result>> resumeCommit(Journal& journal, bool promotion);
  Task<Result> readBack(const Journal& journal);
  Task<bool> holdStops(bool promotion);
  std::optional<Result> restartableConflict(const Json& answer);

  Task<Json> getStatus(std::optional<std::string> requestId);
  Task<Json> post(std::string path, Json body);
  Json decodedBody(const HttpResponse& response) const;
  Journal newJournal(std::string requestId) const;

  std::shared_ptr<QuillvaneApiService> api_;
  std::shared_ptr<KeyWrapRemoteService> remote_;
  std::shared_ptr<keys::EpochKeyManager> keys_;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold_;
  std::shared_ptr<JournalStore> journals_;
  std::shared_ptr<AppLogger> log_;
  const Clock& clock_;
  std::shared_ptr<Flight> running_;
};

}  // namespace qv::authority
