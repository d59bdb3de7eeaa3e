// The resolution of competing recovery candidates of several devices: check
// that the competition can be resolved without loss, contribute this
// device's candidate history, unlock every candidate and merge every
// contribution with the server's history, and finally protect the merged
// history as the candidate-resolved artifact and have the server select this
// device's operation. A device only ever selects its own operation: it alone
// holds that candidate's source package and keys; the others' histories are
// merged in, never dropped. Every operation reads the hold and the server
// afresh; an interrupted selection is finished by the next `inspect`.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/recovery/personal_recovery_candidate_contribution_client.h"
#include "quillvane/services/recovery/personal_recovery_candidate_merge_engine.h"
#include "quillvane/services/recovery/personal_recovery_history_comparison.h"
#include "quillvane/services/recovery/personal_recovery_inspection_snapshot.h"
#include "quillvane_crypto/bytes.h"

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

class PersonalRecoveryHistoryComparisonService;
class PersonalRecoveryInspectionClient;
class PersonalResolvedHistoryArtifactStore;

struct PersonalRecoveryCandidateOverview {
  // Ascending by operation id.
  std::vector<PersonalRecoveryCandidateAuthorization> authorizations;
  // Every authorization's operation id to its receipt, none while it has
  // not contributed.
  std::map<std::string, std::optional<PersonalRecoveryCandidateContributionReceipt>> receipts;
  // This device's pending recovery.
  std::string localOperationId;

  bool allContributionsComplete() const;
};

// What `finalize` works from. Holds every candidate's raw keys: they live
// only as long as this value.
struct PersonalRecoveryCandidatePreparedResolution {
  PersonalRecoveryCandidateOverview overview;
  PersonalRecoveryInspectionSnapshot snapshot;
  PersonalRecoveryHistoryResolutionInput input;
  // One per authorization, ascending by operation id.
  std::vector<PersonalRecoveryCandidateContributionReceipt> receipts;
  std::map<std::string, crypto::SecretKey> candidateUmks;
  std::map<std::string, crypto::SecretKey> candidatePersonalDeks;
  PersonalRecoveryCandidateDraft draft;
};

struct PersonalRecoveryCandidateResolutionCollaborators {
  std::shared_ptr<PersonalRecoveryCandidateContributionClient> contributions;
  std::shared_ptr<PersonalRecoveryInspectionClient> inspection;
  std::shared_ptr<PersonalRecoveryHistoryComparisonService> comparison;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> holdStore;
  std::shared_ptr<PersonalResolvedHistoryArtifactStore> artifacts;
  std::shared_ptr<KeyWrapRemoteService> keyWraps;
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  std::shared_ptr<const PersonalRecoveryCandidateMergeEngine> mergeEngine =
      std::make_shared<PersonalRecoveryCandidateMergeEngine>();
};

class PersonalRecoveryCandidateResolutionCoordinator {
 public:
  explicit PersonalRecoveryCandidateResolutionCoordinator(PersonalRecoveryCandidateResolutionCollaborators with = {});
  virtual ~PersonalRecoveryCandidateResolutionCoordinator() = default;

  // Failures are PersonalRecoveryCandidateResolutionException or pass
  // through from a collaborator; "candidate_selection_resumed" reports a
  // selection that was finished or replayed instead of an overview.
  virtual Task<PersonalRecoveryCandidateOverview> inspect();
  virtual Task<PersonalRecoveryCandidateContributionReceipt> contributeCurrentCandidate();
  // `secrets`: operation id to the text typed for that candidate.
  virtual Task<PersonalRecoveryCandidatePreparedResolution> prepare(std::map<std::string, std::string> secrets);
  // The server's candidate selection receipt.
  virtual Task<Json> finalize(bool winnerConfirmed, PersonalRecoveryCandidateChoices choices,
                              const PersonalRecoveryCandidatePreparedResolution& prepared,
                              std::string selectedOperationId);

 private:
  PersonalRecoveryCandidateResolutionCollaborators with_;
};

}  // namespace qv::recovery
