// Unlocking the Secret Service's default collection: one exchange with the
// service owner (alias, lock state, Unlock, and the unlock prompt with its
// Completed signal), bounded by a time limit. Whatever the outcome, a prompt
// that was opened and did not complete is dismissed afterwards.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/services/secret_service/dbus_client.h"

namespace qv::secret_service {

// The longest any clean-up call (Dismiss) is waited for.
inline constexpr Duration kCleanupCallLimit = std::chrono::milliseconds(500);

// Completes when the default collection is unlocked. Throws
// LinuxSecretServiceSetupException (no default collection, or still locked),
// LinuxSecretServiceUnlockCancelled (prompt dismissed),
// LinuxSecretServiceProtocolException, DBusError, or ReadinessTimeoutError
// "Desktop keyring unlock did not finish." once `limit` has passed.
Task<void> unlockLinuxSecretService(std::shared_ptr<DBusClient> client, Duration limit);

// Checks the Completed signal's parameters ("(bv)") of an unlock prompt that
// was not dismissed: the result must be an object path or a list of them that
// names `collectionPath`. Throws LinuxSecretServiceProtocolException.
void validateUnlockPromptResult(const Variant& completed, const std::string& collectionPath);

}  // namespace qv::secret_service
