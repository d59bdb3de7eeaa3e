#include "quillvane/di/di_personal_recovery_resolution.h"

#include <memory>
#include <utility>

#include "quillvane/config/app_config.h"
#include "quillvane/di/di_personal_recovery_inspection.h"
#include "quillvane/di/di_registrations.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/recovery/personal_recovery_history_comparison_service.h"
#include "quillvane/services/recovery/personal_recovery_history_resolution_service.h"
#include "quillvane/services/recovery/personal_recovery_rollback_artifact_store.h"
#include "quillvane/services/recovery/personal_resolved_history_artifact_store.h"

namespace qv {
namespace {

// The resolution always works from a candidate history proved unchanged.
class UnchangedHistoryInput {
 public:
  explicit UnchangedHistoryInput(std::shared_ptr<recovery::PersonalRecoveryHistoryComparisonService> comparison)
      : comparison_(std::move(comparison)) {}
  Task<recovery::PersonalRecoveryHistoryResolutionInput> operator()() const {
    return comparison_->loadResolutionInput(false);
  }

 private:
  std::shared_ptr<recovery::PersonalRecoveryHistoryComparisonService> comparison_;
};

}  // namespace

void registerPersonalRecoveryResolution(const SessionServicesContext& context) {
  ServiceContainer& container = *context.container;
  if (!context.sessionStorage || !context.configuration || context.profileId.empty() ||
      !container.isRegistered<recovery_hold::LocalRecoveryPendingStateStore>()) {
    return;
  }
  auto resolved = std::make_shared<recovery::PersonalResolvedHistoryArtifactStore>(
      context.profileId, recoveryDirectoryOf(*context.configuration), context.sessionStorage);
  container.registerInstance(resolved);
  container.registerInstance(std::make_shared<recovery::PersonalRecoveryRollbackArtifactStore>(
      context.profileId, recoveryDirectoryOf(*context.configuration), context.sessionStorage));

  // Registered only for a signed-in profile with a canonical principal.
  if (!container.isRegistered<recovery::PersonalRecoveryHistoryComparisonService>()) return;
  auto service = std::make_shared<recovery::PersonalRecoveryHistoryResolutionService>(
      UnchangedHistoryInput(container.resolve<recovery::PersonalRecoveryHistoryComparisonService>()),
      container.resolve<recovery_hold::LocalRecoveryPendingStateStore>(), resolved);
  container.registerInstance<recovery::PersonalRecoveryHistoryResolutionController>(service);
}

}  // namespace qv
