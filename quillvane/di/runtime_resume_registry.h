// The session's service container as the keeper of its SessionRuntimeResume,
// and the check that a set-up's runtime collaborators are still the ones the
// container holds.
#pragma once

#include <memory>

#include "quillvane/di/service_container.h"
#include "quillvane/services/runtime/personal_authority_lifecycle.h"
#include "quillvane/services/runtime/profile_runtime_services.h"
#include "quillvane/services/runtime/session_runtime_resume.h"

namespace qv {

class ContainerRuntimeResumeRegistry final : public SessionRuntimeResumeRegistry {
 public:
  explicit ContainerRuntimeResumeRegistry(ServiceContainer& container) : container_(container) {}

  void registerResume(std::shared_ptr<SessionRuntimeResume> resume) override { container_.registerInstance(resume); }
  std::shared_ptr<SessionRuntimeResume> registeredResume() const override {
    try {
      if (container_.isRegistered<SessionRuntimeResume>()) return container_.resolve<SessionRuntimeResume>();
    } catch (...) {
    }
    return nullptr;
  }

 private:
  ServiceContainer& container_;
};

// True when `container` holds `governor` as its Governor and, when a
// lifecycle is given, holds it as its PersonalAuthorityReconstructionLifecycle.
template <class Governor>
bool sameRuntimeSession(const ServiceContainer& container, const std::shared_ptr<Governor>& governor,
                        const std::shared_ptr<PersonalAuthorityReconstructionLifecycle>& lifecycle) {
  if (!container.isRegistered<Governor>() || container.resolve<Governor>() != governor) return false;
  if (!lifecycle) return true;
  return container.isRegistered<PersonalAuthorityReconstructionLifecycle>() &&
         container.resolve<PersonalAuthorityReconstructionLifecycle>() == lifecycle;
}

}  // namespace qv
