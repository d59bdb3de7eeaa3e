#include "quillvane/di/di_personal_recovery_forward.h"

#include <memory>
#include <utility>

#include "quillvane/di/di_registrations.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/authority/personal_source_authority_enrollment_coordinator.h"
#include "quillvane/services/authority/personal_umk_authority_lineage_coordinator.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane/services/recovery/personal_recovery_forward_engine.h"
#include "quillvane/services/recovery/personal_recovery_history_resolution_service.h"

namespace qv {
namespace {

using Enrollment = authority::PersonalSourceAuthorityEnrollmentCoordinator;
using Lineage = authority::PersonalUmkAuthorityLineageCoordinator;

Task<bool> promoted(std::shared_ptr<Enrollment> enrollment) {
  const authority::PersonalSourceAuthorityEnrollmentResult result = co_await enrollment->runRecoveryPromotion();
  co_return result.status == authority::PersonalSourceAuthorityEnrollmentStatus::enrolled;
}

Task<bool> lineageEnrolled(std::shared_ptr<Lineage> lineage) {
  const std::optional<authority::PersonalUmkAuthorityLineageStatus> status = co_await lineage->inspectStatus();
  co_return status == authority::PersonalUmkAuthorityLineageStatus::enrolled;
}

class PromotionCheck {
 public:
  explicit PromotionCheck(std::shared_ptr<Enrollment> enrollment) : enrollment_(std::move(enrollment)) {}
  Task<bool> operator()() const { return promoted(enrollment_); }

 private:
  std::shared_ptr<Enrollment> enrollment_;
};

class LineageCheck {
 public:
  explicit LineageCheck(std::shared_ptr<Lineage> lineage) : lineage_(std::move(lineage)) {}
  Task<bool> operator()() const { return lineageEnrolled(lineage_); }

 private:
  std::shared_ptr<Lineage> lineage_;
};

}  // namespace

void registerPersonalRecoveryForward(const SessionServicesContext& context) {
  ServiceContainer& container = *context.container;
  const bool hasPrincipal = context.canonicalPrincipalId && !context.canonicalPrincipalId->empty();
  if (!context.sessionStorage || !hasPrincipal ||
      !container.isRegistered<recovery_hold::LocalRecoveryPendingStateStore>() ||
      !container.isRegistered<recovery::PersonalRecoveryHistoryResolutionController>() ||
      !container.isRegistered<QuillvaneApiService>()) {
    return;
  }
  recovery::PersonalRecoveryForwardEngineCollaborators with;
  with.api = container.resolve<QuillvaneApiService>();
  with.holdStore = container.resolve<recovery_hold::LocalRecoveryPendingStateStore>();
  with.resolution = container.resolve<recovery::PersonalRecoveryHistoryResolutionController>();
  if (container.isRegistered<Enrollment>()) with.runRecoveryPromotion = PromotionCheck(container.resolve<Enrollment>());
  if (container.isRegistered<Lineage>()) with.lineageEnrolled = LineageCheck(container.resolve<Lineage>());
  container.registerInstance(std::make_shared<recovery::PersonalRecoveryForwardEngine>(std::move(with)));
}

}  // namespace qv
