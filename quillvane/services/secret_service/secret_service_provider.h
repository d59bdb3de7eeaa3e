// Makes sure some provider owns the Secret Service name: asks the bus to start
// each known provider in turn and gives a started one a few seconds to claim
// the name. Every bus step is bounded by what the caller has left.
#pragma once

#include <array>
#include <functional>

#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/services/secret_service/dbus_client.h"

namespace qv::secret_service {

// Answers the time left, or throws once there is none.
using RemainingTime = std::function<Duration()>;

inline constexpr std::array<const char*, 3> kProviderCandidates = {"org.freedesktop.secrets", "org.kde.kwalletd6",
                                                                   "org.kde.kwalletd5"};
inline constexpr Duration kProviderClaimWait = std::chrono::seconds(5);
inline constexpr Duration kProviderPollInterval = std::chrono::milliseconds(100);

// Completes once the Secret Service name has an owner. Throws the first
// access-denied DBusError of a start request, or LinuxSecretServiceUnavailable
// when no candidate could be started and none was refused; time-outs and
// errors that are not D-Bus errors pass through.
Task<void> ensureLinuxSecretServiceProvider(DBusClient& client, RemainingTime remaining);

}  // namespace qv::secret_service
