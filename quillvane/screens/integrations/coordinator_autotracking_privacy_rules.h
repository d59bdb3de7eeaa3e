// The privacy rules page's view of the profile runtime coordinator: every
// call goes straight to the one coordinator of the process.
#pragma once

#include <memory>
#include <utility>

#include "quillvane/screens/integrations/autotracking_privacy_rules_coordinator.h"
#include "quillvane/services/autotracking/capture/profile_runtime_coordinator.h"

namespace qv::autotracking {

class CoordinatorAutotrackingPrivacyRules final : public AutotrackingPrivacyRulesCoordinator {
 public:
  explicit CoordinatorAutotrackingPrivacyRules(std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}

  ValueNotifier<std::shared_ptr<const AutotrackingUiState>>& state() override { return coordinator_->state(); }
  ValueNotifier<std::shared_ptr<const AutotrackingPrivacyPolicy>>& privacyPolicy() override {
    return coordinator_->privacyPolicy();
  }
  Task<void> updatePrivacyPolicy(AutotrackingPrivacyPolicy policy,
                                 std::optional<std::string> expectedProfileId) override {
    return coordinator_->updatePrivacyPolicy(std::move(policy), std::move(expectedProfileId));
  }
  Task<void> addPrivacyRule(AutotrackingPrivacyRule rule, std::optional<std::string> expectedProfileId) override {
    return coordinator_->addPrivacyRule(std::move(rule), std::move(expectedProfileId));
  }
  Task<void> deletePrivacyRule(std::string ruleId) override {
    return coordinator_->deletePrivacyRule(std::move(ruleId));
  }
  Task<QuillvaneAutotrackingOptionalUrlStatus> readOptionalUrlStatus() override {
    return coordinator_->readOptionalUrlStatus();
  }
  Task<QuillvaneAutotrackingOptionalUrlStatus> enableOptionalUrlTracking() override {
    return coordinator_->enableOptionalUrlTracking();
  }
  Task<QuillvaneAutotrackingOptionalUrlStatus> disableOptionalUrlTracking() override {
    return coordinator_->disableOptionalUrlTracking();
  }

 private:
  std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator_;
};

}  // namespace qv::autotracking
