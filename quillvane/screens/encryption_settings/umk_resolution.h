// The user master key a new Access Password wraps: the one the key manager
// resolves, or else the one it would use for a new private entry.
#pragma once

#include <optional>

#include "base/async/task.h"
#include "quillvane/services/keys/epoch_key_manager.h"

namespace qv::encryption_settings {

Task<std::optional<keys::ResolvedKey>> resolveCurrentUmk(keys::EpochKeyManager& keyManager);

}  // namespace qv::encryption_settings
