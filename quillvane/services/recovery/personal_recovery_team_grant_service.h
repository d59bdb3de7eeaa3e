// Gives the recovered account's candidate key pair access to the Team
// workspaces a recovery affects: per workspace, a wrap of the candidate key
// pair under the workspace's latest team key must exist on the server. One
// workspace after another; a failure of one is that workspace's outcome and
// the next still runs. Calling it again is harmless.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/recovery/personal_recovery_forward_status.h"

namespace qv {
class KeyWrapRemoteService;
namespace keys {
class EpochKeyManager;
}
namespace recovery_hold {
class LocalRecoveryPendingStateStore;
}
}  // namespace qv

namespace qv::recovery {

struct PersonalRecoveryTeamGrantOutcome {
  std::string workspaceId;
  // "not_needed", "verified", "requires_admin" or "unavailable".
  std::string status;

  // {workspace_id, status}.
  Json toJson() const;
};

class PersonalRecoveryTeamGrantService {
 public:
  PersonalRecoveryTeamGrantService(std::shared_ptr<keys::EpochKeyManager> keyManager,
                                   std::shared_ptr<KeyWrapRemoteService> remote,
                                   std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> holdStore);

  // In the status's workspace order. Fails only with the crypto::StateError
  // "Candidate Team grant keypair is unavailable." or the store's errors.
  Task<std::vector<PersonalRecoveryTeamGrantOutcome>> followUp(PersonalRecoveryForwardStatus status);

 private:
  Task<std::string> outcomeFor(std::string workspaceId, std::optional<std::string> currentUserId,
                               std::string candidateUmkKeyId, Json keypair);

  std::shared_ptr<keys::EpochKeyManager> keys_;
  std::shared_ptr<KeyWrapRemoteService> remote_;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold_;
};

}  // namespace qv::recovery
