// Announces the device's existing recovery candidate to the backend as a
// recovery operation and stages its key material there, one step after the
// other, until the server can verify that the candidate UMK reaches every
// Personal data key. It stages only what exists or can be derived from the
// protected key bundle: it never makes a new candidate, moves an authority
// pointer or touches the local history. What must be identical on a retry
// (the protocol binding, the key pair, each source DEK wrap) is recorded in
// the key bundle before it is first sent. No state between calls, no lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/async/task.h"
#include "quillvane/services/recovery/personal_recovery_operation_status.h"

namespace qv {
class AppLogger;
class QuillvaneApiService;
namespace keys {
class EpochKeyManager;
}
namespace recovery_hold {
class LocalRecoveryPendingStateStore;
}
}  // namespace qv

namespace qv::recovery {

class PersonalRecoveryInspectionClient;

struct PersonalRecoveryOperationOrchestratorCollaborators {
  std::shared_ptr<QuillvaneApiService> api;
  std::shared_ptr<PersonalRecoveryInspectionClient> inspection;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> holdStore;
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  std::shared_ptr<AppLogger> logger;
  // New random v4 UUIDs; none uses the process's generator.
  std::function<std::string()> uuidGenerator;
  // Told of each stage the server answered (its step and the status).
  std::function<void(const std::string& step, const PersonalRecoveryOperationStatus& status)> onStage;
};

class PersonalRecoveryOperationOrchestrator {
 public:
  explicit PersonalRecoveryOperationOrchestrator(PersonalRecoveryOperationOrchestratorCollaborators with);

  // The final status, normally "candidate_staged". Throws
  // PersonalRecoveryOperationException; PersonalRecoveryInspectionException,
  // store and transport errors pass.
  Task<PersonalRecoveryOperationStatus> stageExistingCandidate();
  // The same, tolerating a history that diverged after the local commit.
  Task<PersonalRecoveryOperationStatus> stageExistingCandidateForRollback();

 private:
  Task<PersonalRecoveryOperationStatus> stage(bool forRollback);

  PersonalRecoveryOperationOrchestratorCollaborators with_;
};

}  // namespace qv::recovery
