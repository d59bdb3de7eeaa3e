#include "quillvane/di/di_personal_recovery_candidates.h"

#include <memory>
#include <utility>

#include "quillvane/di/di_registrations.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/recovery/personal_recovery_candidate_resolution_coordinator.h"
#include "quillvane/services/recovery/personal_recovery_history_comparison_service.h"
#include "quillvane/services/recovery/personal_recovery_inspection_client.h"
#include "quillvane/services/recovery/personal_resolved_history_artifact_store.h"

namespace qv {

void registerPersonalRecoveryCandidates(const SessionServicesContext& context) {
  ServiceContainer& container = *context.container;
  const bool hasPrincipal = context.canonicalPrincipalId && !context.canonicalPrincipalId->empty();
  if (!context.sessionStorage || !hasPrincipal ||
      !container.isRegistered<recovery_hold::LocalRecoveryPendingStateStore>() ||
      !container.isRegistered<QuillvaneApiService>() ||
      !container.isRegistered<recovery::PersonalRecoveryInspectionClient>() ||
      !container.isRegistered<recovery::PersonalRecoveryHistoryComparisonService>() ||
      !container.isRegistered<recovery::PersonalResolvedHistoryArtifactStore>() ||
      !container.isRegistered<KeyWrapRemoteService>() || !container.isRegistered<keys::EpochKeyManager>()) {
    return;
  }
  recovery::PersonalRecoveryCandidateResolutionCollaborators with;
  with.contributions =
      std::make_shared<recovery::PersonalRecoveryCandidateContributionClient>(container.resolve<QuillvaneApiService>());
  with.inspection = container.resolve<recovery::PersonalRecoveryInspectionClient>();
  with.comparison = container.resolve<recovery::PersonalRecoveryHistoryComparisonService>();
  with.holdStore = container.resolve<recovery_hold::LocalRecoveryPendingStateStore>();
  with.artifacts = container.resolve<recovery::PersonalResolvedHistoryArtifactStore>();
  with.keyWraps = container.resolve<KeyWrapRemoteService>();
  with.keyManager = container.resolve<keys::EpochKeyManager>();
  container.registerInstance(std::make_shared<recovery::PersonalRecoveryCandidateResolutionCoordinator>(std::move(with)));
}

}  // namespace qv
