// The start-up authority gate: before a signed-in session may sync, run
// Personal background work or trust its cached Personal data key, it checks
// that the server's UMK pointer and active Personal DEK pointer exist, that
// no recovery is pending and that access set-up is complete; it rebuilds
// missing pointers through the reconstruction coordinator where the account
// allows it, and publishes the verdict as a status. Checks run one after
// another, each after the previous one ended; a check never fails (every
// failure becomes a status) and listeners hear of every finished check. The
// assertions read the latest status and never wait for a running check.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/notifier.h"
#include "base/async/serial_gate.h"
#include "base/async/task.h"
#include "quillvane/services/access/personal_authority_reconstruction_coordinator.h"
#include "quillvane/services/access/personal_data_access_state_client.h"
#include "quillvane/services/runtime/personal_authority_lifecycle.h"

namespace qv {

class KeyWrapRemoteService;
class QuillvaneApiService;
class SecureStorage;

// Where the gate remembers that it verified the account's authority on this
// device, so that personal writes may go on offline later. Empty members:
// nothing is remembered.
struct PersonalAuthorityVerificationMemory {
  std::function<Task<bool>(std::string canonicalPrincipalId)> wasVerified;
  std::function<Task<void>(std::string canonicalPrincipalId)> rememberVerified;
};

// The memory as the profile's secure storage entry
// "personal_authority_verified_v1", holding the verified principal's id.
inline constexpr const char* kPersonalAuthorityVerifiedKey = "personal_authority_verified_v1";
PersonalAuthorityVerificationMemory secureStorageVerificationMemory(std::shared_ptr<SecureStorage> storage);

struct PersonalAuthorityGateOperations {
  std::function<Task<PersonalDataAccessObservation>()> inspectDataAccessState;
  // Null: the server has no such pointer.
  std::function<Task<std::optional<std::string>>()> fetchLatestUmkKeyId;
  std::function<Task<std::optional<std::string>>()> fetchActivePersonalDekId;
  std::function<Task<bool>()> hasPendingRecovery;
};

class PersonalAuthorityGate final : public PersonalAuthorityReconstructionLifecycle {
 public:
  using Status = PersonalAuthorityStatus;

  PersonalAuthorityGate(std::string canonicalPrincipalId,
                        std::shared_ptr<PersonalAuthorityReconstructionCoordinator> coordinator,
                        PersonalAuthorityGateOperations operations, PersonalAuthorityVerificationMemory memory = {});

  Status status() const override { return status_; }
  bool hasFinishedRun() const override { return hasCompletedRun_; }
  bool hasCompletedRun() const { return hasCompletedRun_; }
  bool needsAttention() const { return status_.needsAttention(); }
  bool allowsLocalReadCache() const { return status_.allowsLocalReadCache(); }
  Subscription addListener(std::function<void()> listener) override;

  Task<Status> run() override;
  // The person's explicit retry: a reconstruction journaled as blocked is
  // dropped first, so that a mended account can be checked afresh. Only
  // this entry point does so; automatic runs keep reporting the block.
  Task<Status> retryDiscardingBlockedReconstruction();

  // Private Epoch starts and edits: allowed where sync runs, and, while the
  // server cannot be reached or reports a readable account conflict, only
  // when this device verified the authority before (they are sealed under
  // the cached keys). Otherwise the sync refusal with the status.
  Task<void> assertPersonalMutationAllowed() const;
  bool verifiedOnThisDevice() const { return verifiedHere_; }

 private:
  struct Observation;

  Task<Status> runChained(bool discardBlocked);
  Task<Status> check();
  Task<Status> resumeJournaled(const access::Json& preflightRequest);
  Task<Observation> observePointers(bool& strict);
  Task<Status> askDataAccessState(const Observation& seen, const std::string& requested);
  Task<Status> finishReconstruction(PersonalAuthorityReconstructionOutcome outcome, std::string requested,
                                    bool resumed);
  Task<void> loadVerificationMemory();
  Task<void> rememberIfVerified(const Status& status);
  static Status statusForFailure(std::exception_ptr error);

  std::string canonicalPrincipalId_;
  std::shared_ptr<PersonalAuthorityReconstructionCoordinator> coordinator_;
  PersonalAuthorityGateOperations operations_;
  PersonalAuthorityVerificationMemory memory_;
  Status status_;
  bool hasCompletedRun_ = false;
  bool memoryLoaded_ = false;
  bool verifiedHere_ = false;
  std::shared_ptr<SerialGate> runs_ = std::make_shared<SerialGate>();
  ChangeNotifier changes_;
};

// Builds the gate for a signed-in principal over the backend and the remote
// key service, awaits its first check and returns it.
Task<std::shared_ptr<PersonalAuthorityGate>> initializePersonalAuthority(
    std::shared_ptr<QuillvaneApiService> api, std::string canonicalPrincipalId,
    std::shared_ptr<PersonalAuthorityReconstructionCoordinator> coordinator,
    std::function<Task<bool>()> hasPendingRecovery, std::shared_ptr<KeyWrapRemoteService> remote,
    PersonalAuthorityVerificationMemory memory = {});

// The state's name as logs and tools print it ("notRequired").
const char* personalAuthorityStateName(PersonalAuthorityState state);
const char* personalAuthorityNextActionName(PersonalAuthorityNextAction action);

}  // namespace qv
