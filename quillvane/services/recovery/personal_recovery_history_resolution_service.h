// The service side of one pending recovery's Personal history resolution:
// it inspects the history for a draft, finalizes the user's choice into the
// one protected resolved history of the operation, and reopens that history
// after a restart or for the forward recovery (the last without the
// network). It keeps nothing between calls; its only write is the artifact
// store's, after every check. Its own failures are
// PersonalRecoveryResolutionException, all with returnToInspection; those of
// the engine, the store, the hold and the input loader pass unchanged.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/async/task.h"
#include "quillvane/services/recovery/personal_recovery_history_comparison.h"
#include "quillvane/services/recovery/personal_recovery_history_resolution.h"
#include "quillvane/services/recovery/personal_resolved_history_artifact_store.h"

namespace qv::recovery_hold {
class LocalRecoveryPendingStateStore;
}

namespace qv::recovery {

// What the history resolution panel and the forward recovery see of it.
class PersonalRecoveryHistoryResolutionController {
 public:
  virtual ~PersonalRecoveryHistoryResolutionController() = default;

  virtual Task<PersonalRecoveryResolutionDraft> inspectForResolution() = 0;
  virtual Task<PersonalResolvedHistoryStoredArtifact> finalize(PersonalRecoveryResolutionDraft draft,
                                                               PersonalRecoveryResolutionRequest request) = 0;
  virtual Task<std::optional<PersonalResolvedHistoryStoredArtifact>> reopenAfterRestart() = 0;
  virtual Task<PersonalResolvedHistoryStoredArtifact> reopenForForwardRecovery() = 0;
};

// The resolution input with candidate history changes refused.
using PersonalRecoveryResolutionInputLoader = std::function<Task<PersonalRecoveryHistoryResolutionInput>()>;

class PersonalRecoveryHistoryResolutionService final : public PersonalRecoveryHistoryResolutionController {
 public:
  PersonalRecoveryHistoryResolutionService(PersonalRecoveryResolutionInputLoader loadInput,
                                           std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> holdStore,
                                           std::shared_ptr<PersonalResolvedHistoryArtifactStore> artifactStore);

  Task<PersonalRecoveryResolutionDraft> inspectForResolution() override;
  // Fails with "resolution_input_changed" when the shown draft no longer
  // describes the histories.
  Task<PersonalResolvedHistoryStoredArtifact> finalize(PersonalRecoveryResolutionDraft draft,
                                                       PersonalRecoveryResolutionRequest request) override;
  Task<std::optional<PersonalResolvedHistoryStoredArtifact>> reopenAfterRestart() override;
  Task<PersonalResolvedHistoryStoredArtifact> reopenForForwardRecovery() override;

 private:
  PersonalRecoveryResolutionInputLoader load_input_;
  std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> hold_;
  std::shared_ptr<PersonalResolvedHistoryArtifactStore> store_;
  PersonalRecoveryHistoryResolutionEngine engine_;
};

// Every record of `artifact` opens with `key` as `dekId`; an artifact without
// records passes. Fails with "resolved_artifact_undecryptable" (also for a
// missing or short key). Runs off the loop.
Task<void> requireResolvedHistoryDecryptable(const PersonalResolvedHistoryArtifact& artifact,
                                             std::optional<crypto::SecretKey> key, std::string dekId);

}  // namespace qv::recovery
