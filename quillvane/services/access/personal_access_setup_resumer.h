// Finishes a Personal set-up that stopped half-way, when the person asks.
// The start-up gate and the server's data-access observation decide the
// road: a staged set-up whose staging the server returns, or one whose
// Personal DEK wrap is still only on this device. Either way this device
// must hold the matching keys; the finisher (the onboarding's uploader) does
// the rest, and a second run of the gate confirms it. Every refusal is a
// crypto::StateError and changes nothing stored; errors of the read-back,
// the finisher and the gate propagate. Concurrent resumes share one run.
// Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/async/single_flight.h"
#include "base/async/task.h"
#include "quillvane/services/access/personal_access_setup_staging_coordinator.h"
#include "quillvane/services/access/personal_data_access_state_client.h"
#include "quillvane/services/runtime/personal_authority_lifecycle.h"
#include "quillvane_crypto/records/dek_wrap_record.h"

namespace qv {

namespace keys {
class EpochKeyManager;
}

// The staged set-up's keys are not on this device: the caller asks for the
// set-up's access method (unlock of the staging coordinator) and resumes.
class PersonalAccessSetupUnlockRequired : public std::runtime_error {
 public:
  explicit PersonalAccessSetupUnlockRequired(PersonalAccessSetupStagingReceipt receipt);
  const PersonalAccessSetupStagingReceipt& receipt() const { return receipt_; }

 private:
  PersonalAccessSetupStagingReceipt receipt_;
};

// Finishes a set-up from its Personal DEK wrap, with the staging receipt
// when the set-up was staged.
class PersonalAccessSetupFinisher {
 public:
  virtual ~PersonalAccessSetupFinisher() = default;
  virtual Task<void> finish(crypto::DekWrapRecord dekWrap,
                            std::optional<PersonalAccessSetupStagingReceipt> confirmedStaging) = 0;
};

class PersonalAccessSetupResumer {
 public:
  struct Collaborators {
    std::shared_ptr<PersonalAuthorityReconstructionLifecycle> lifecycle;
    std::function<Task<PersonalDataAccessObservation>()> observe;
    std::shared_ptr<keys::EpochKeyManager> keyManager;
    // For each local Personal content key, the key manager's stored wraps.
    std::function<Task<std::vector<crypto::DekWrapRecord>>()> loadLocalPersonalDekWraps;
    std::shared_ptr<PersonalAccessSetupFinisher> finisher;
    // None when the session has no canonical principal.
    std::shared_ptr<PersonalAccessSetupStagingCoordinator> staging;
  };

  explicit PersonalAccessSetupResumer(Collaborators with);

  Task<PersonalAuthorityStatus> resume();

 private:
  Task<PersonalAuthorityStatus> run();
  Task<PersonalAuthorityStatus> resumeStaged(const PersonalDataAccessObservation& seen);
  Task<PersonalAuthorityStatus> resumeLocal(const PersonalDataAccessObservation& seen);

  Collaborators with_;
  SingleFlight<int, PersonalAuthorityStatus> running_;
};

}  // namespace qv
