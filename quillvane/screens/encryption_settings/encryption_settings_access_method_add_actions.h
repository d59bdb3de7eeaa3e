// Adding an access method from the Data access page: the add dialog, the
// manager's add, the one showing of a new Access Code, and the exact
// verification offered right after. Each runs on the page's state and
// tests that the page is still shown after every wait.
#pragma once

#include <memory>
#include <optional>

#include "base/async/task.h"
#include "quillvane/screens/encryption_settings/access_method_prompts.h"
#include "quillvane/screens/encryption_settings/encryption_settings_state.h"

namespace qv::encryption_settings {

// Shown when a method just made is not in the inventory loaded after it.
inline constexpr char kNewAccessMethodUnconfirmed[] =
    "The new access method could not be confirmed. Refresh Data access and try again.";

// The new method, or none when cancelled, failed or the page is gone.
Task<std::optional<access::PersonalAccessMethodAddResult>> createAccessMethod(
    std::shared_ptr<EncryptionSettingsState> state, std::shared_ptr<AccessMethodPrompts> prompts);

// createAccessMethod, a status load, then the exact verification of the new
// method as the reloaded inventory holds it.
Task<void> addAccessMethod(std::shared_ptr<EncryptionSettingsState> state,
                           std::shared_ptr<AccessMethodPrompts> prompts);

}  // namespace qv::encryption_settings
