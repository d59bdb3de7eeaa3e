// What the privacy rules page needs of the profile runtime coordinator: the
// published state and policy, the policy edits, and the optional web-address
// calls. The page reaches the coordinator only through this.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/async/notifier.h"
#include "base/async/task.h"
#include "quillvane/services/autotracking/capture/privacy_policy.h"
#include "quillvane/services/autotracking/capture/ui_state.h"
#include "quillvane_autotracking/quillvane_autotracking_readiness.h"

namespace qv::autotracking {

class AutotrackingPrivacyRulesCoordinator {
 public:
  virtual ~AutotrackingPrivacyRulesCoordinator() = default;

  virtual ValueNotifier<std::shared_ptr<const AutotrackingUiState>>& state() = 0;
  virtual ValueNotifier<std::shared_ptr<const AutotrackingPrivacyPolicy>>& privacyPolicy() = 0;

  // For the profile attached now when no profile is expected.
  virtual Task<void> updatePrivacyPolicy(AutotrackingPrivacyPolicy policy,
                                         std::optional<std::string> expectedProfileId = std::nullopt) = 0;
  // Replaces the rule with the same id (or, for an empty id, the same target
  // and pattern) and appends it.
  virtual Task<void> addPrivacyRule(AutotrackingPrivacyRule rule, std::optional<std::string> expectedProfileId) = 0;
  virtual Task<void> deletePrivacyRule(std::string ruleId) = 0;

  virtual Task<QuillvaneAutotrackingOptionalUrlStatus> readOptionalUrlStatus() = 0;
  virtual Task<QuillvaneAutotrackingOptionalUrlStatus> enableOptionalUrlTracking() = 0;
  virtual Task<QuillvaneAutotrackingOptionalUrlStatus> disableOptionalUrlTracking() = 0;
};

}  // namespace qv::autotracking
