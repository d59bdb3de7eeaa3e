// What the automated-capture set-up needs of the profile runtime
// coordinator, as one narrow interface so the set-up's rules can be worked
// without a capture runtime; CoordinatorAutomatedTrackingOnboardingRuntime
// passes every call straight to the process's coordinator.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/async/task.h"
#include "quillvane/services/autotracking/capture/privacy_policy.h"
#include "quillvane/services/autotracking/capture/profile_runtime_coordinator.h"
#include "quillvane/services/autotracking/capture/ui_state.h"
#include "quillvane_autotracking/quillvane_autotracking_readiness.h"

namespace qv::autotracking {

class AutomatedTrackingOnboardingRuntime {
 public:
  virtual ~AutomatedTrackingOnboardingRuntime() = default;

  virtual AutotrackingUiState state() const = 0;
  std::optional<std::string> profileId() const { return state().profileId; }
  virtual AutotrackingPrivacyPolicy privacyPolicy() const = 0;

  virtual Task<void> enableCapture() = 0;
  virtual Task<void> updatePrivacyPolicy(AutotrackingPrivacyPolicy policy) = 0;
  virtual Task<void> retry() = 0;
  virtual Task<void> refreshPermissionState() = 0;
  virtual Task<void> requestBasePermission() = 0;
  virtual Task<void> requestScreenshotPermission() = 0;
  virtual Task<QuillvaneAutotrackingOptionalUrlStatus> readOptionalUrlStatus() = 0;
  virtual Task<QuillvaneAutotrackingOptionalUrlStatus> enableOptionalUrlTracking() = 0;
};

class CoordinatorAutomatedTrackingOnboardingRuntime final : public AutomatedTrackingOnboardingRuntime {
 public:
  explicit CoordinatorAutomatedTrackingOnboardingRuntime(
      std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}

  AutotrackingUiState state() const override {
    const auto& state = coordinator_->state().value();
    return state ? *state : AutotrackingUiState::noProfile();
  }
  AutotrackingPrivacyPolicy privacyPolicy() const override {
    const auto& policy = coordinator_->privacyPolicy().value();
    return policy ? *policy : AutotrackingPrivacyPolicy{};
  }
  Task<void> enableCapture() override { return coordinator_->setCaptureEnabled(true); }
  Task<void> updatePrivacyPolicy(AutotrackingPrivacyPolicy policy) override {
    return coordinator_->updatePrivacyPolicy(std::move(policy));
  }
  Task<void> retry() override { return coordinator_->retry(); }
  Task<void> refreshPermissionState() override { return coordinator_->refreshPermissionState(); }
  Task<void> requestBasePermission() override { return coordinator_->requestBasePermission(); }
  Task<void> requestScreenshotPermission() override { return coordinator_->requestScreenshotPermission(); }
  Task<QuillvaneAutotrackingOptionalUrlStatus> readOptionalUrlStatus() override {
    return coordinator_->readOptionalUrlStatus();
  }
  Task<QuillvaneAutotrackingOptionalUrlStatus> enableOptionalUrlTracking() override {
    return coordinator_->enableOptionalUrlTracking();
  }

 private:
  std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator_;
};

}  // namespace qv::autotracking
