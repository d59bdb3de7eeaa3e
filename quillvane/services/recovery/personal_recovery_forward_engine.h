// Drives the server side of a local Personal recovery from
// "candidate_staged" to "server_verified": binds the pending recovery and
// its resolved history to the server operation, takes the server's hold,
// stages the history in bounded pages, requires the candidate authority's
// enrollment and lineage, advances round by round, checks the DEK activation
// read-back twice and fetches the applied history back for an exact
// comparison. It keeps no progress of its own: every call starts from what
// the server reports, so a call after a crash resumes. No failure touches
// the pending recovery.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/task.h"
#include "quillvane/services/recovery/personal_recovery_forward_status.h"
#include "quillvane/services/recovery/personal_resolved_history_artifact_store.h"
#include "quillvane/services/recovery/recovery_documents.h"

namespace qv {
class QuillvaneApiService;
struct HttpResponse;
namespace recovery_hold {
class LocalRecoveryPendingStateStore;
struct LocalRecoveryPendingState;
}  // namespace recovery_hold
}  // namespace qv

namespace qv::recovery {

class PersonalRecoveryHistoryResolutionController;

class PersonalRecoveryForwardException : public std::runtime_error {
 public:
  PersonalRecoveryForwardException(std::string code, const std::string& message)
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// The stored artifact with the proof that the local adoption checks.
class PersonalRecoveryVerifiedHistory {
 public:
  PersonalRecoveryVerifiedHistory(PersonalResolvedHistoryStoredArtifact stored, Json localAdoptionProof)
      : stored(std::move(stored)), localAdoptionProof(std::move(localAdoptionProof)) {}

  PersonalResolvedHistoryStoredArtifact stored;
  Json localAdoptionProof;
};

struct PersonalRecoveryForwardEngineCollaborators {
  std::shared_ptr<QuillvaneApiService> api;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> holdStore;
  std::shared_ptr<PersonalRecoveryHistoryResolutionController> resolution;
  // The candidate authority's recovery enrollment: true when enrolled.
  // Missing: the step fails as not enrolled.
  std::function<Task<bool>()> runRecoveryPromotion;
  // The UMK authority lineage read-back: true when enrolled. Missing: the
  // step fails as unverified.
  std::function<Task<bool>()> lineageEnrolled;
};

class PersonalRecoveryForwardEngine {
 public:
  explicit PersonalRecoveryForwardEngine(PersonalRecoveryForwardEngineCollaborators with);

  // The status in "server_verified" or "completed". Throws
  // PersonalRecoveryForwardException; collaborators' errors pass unchanged.
  Task<PersonalRecoveryForwardStatus> runOrResume();
  Task<PersonalRecoveryVerifiedHistory> reopenVerifiedHistory(PersonalRecoveryForwardStatus status);
  Task<void> verifyActivationReadback(PersonalRecoveryForwardStatus status);

 private:
  struct Context;

  Task<Context> openContext(bool requireCandidateDek);
  Task<PersonalRecoveryForwardStatus> readStatus(const Context& context);
  Task<void> bindStatus(const Context& context, const PersonalRecoveryForwardStatus& status);
  Task<void> verifyReadback(const Context& context, const PersonalRecoveryForwardStatus& status);
  Task<Json> readActivationReceipt(const Context& context, const std::string& requestId,
                                   const std::string& holdGeneration);
  Task<Json> fetchBackAndVerify(const Context& context, const std::string& holdGeneration);
  Task<void> stage(const Context& context, const PersonalRecoveryForwardStatus& status,
                   const std::string& holdGeneration);
  Task<PersonalRecoveryForwardStatus> advance(const Context& context, const std::string& holdGeneration,
                                              Json desktopVerification);

  PersonalRecoveryForwardEngineCollaborators with_;
};

// "/portal/personal-recovery/operations/<id>/<leaf>/" for an operation id
// that is a UUID text, percent-encoded; anything else is refused with
// "invalid_local_pending_state".
std::string personalRecoveryOperationPath(const std::string& operationId, const std::string& leaf);

}  // namespace qv::recovery
