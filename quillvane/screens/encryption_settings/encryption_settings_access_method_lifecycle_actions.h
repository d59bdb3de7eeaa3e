// Verifying, replacing and revoking an access method from the Data access
// page. A replacement revokes the old method only after the new one opened
// on every remote target that held the old one (on this device when the old
// one was held only here); a failure never removes a method that was not
// confirmed removed. Each runs on the page's state, tests that the page is
// still shown after every wait, and reloads its status after the manager
// answered.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/screens/encryption_settings/access_method_prompts.h"
#include "quillvane/screens/encryption_settings/encryption_settings_state.h"

namespace qv::encryption_settings {

// The questions asked before a replacement and a revocation of `method`.
AccessMethodConfirmation replacementConfirmation(const access::PersonalAccessMethod& method);
AccessMethodConfirmation revocationConfirmation(const access::PersonalAccessMethod& method);

// True when every target checked opened with the credential typed.
Task<bool> promptAndVerifyAccessMethod(std::shared_ptr<EncryptionSettingsState> state,
                                       std::shared_ptr<AccessMethodPrompts> prompts,
                                       access::PersonalAccessMethod method,
                                       std::optional<std::vector<std::string>> requiredTargets = std::nullopt);

Task<void> verifyAccessMethod(std::shared_ptr<EncryptionSettingsState> state,
                              std::shared_ptr<AccessMethodPrompts> prompts, access::PersonalAccessMethod method);

Task<void> replaceAccessMethod(std::shared_ptr<EncryptionSettingsState> state,
                               std::shared_ptr<AccessMethodPrompts> prompts, access::PersonalAccessMethod oldMethod);

Task<void> revokeAccessMethod(std::shared_ptr<EncryptionSettingsState> state,
                              std::shared_ptr<AccessMethodPrompts> prompts, access::PersonalAccessMethod method);

}  // namespace qv::encryption_settings
