// Desktop keyring readiness: before start-up first touches secure storage, it
// finds out whether the store goes through the Secret Service (not inside a
// sandbox with the portal, not with the file backend), and if so makes sure a
// provider runs and the default collection is unlocked, all within one time
// budget. It only starts, asks to unlock and reports; it never creates,
// replaces or resets anything. The bus client is closed on every path.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "base/env/environment.h"
#include "base/time/instant.h"
#include "quillvane/services/secret_service/dbus_client.h"

namespace qv::secret_service {

inline constexpr Duration kReadinessTimeout = std::chrono::seconds(30);

// Answers whether the snap's keyring interface is connected: true, false or
// none for unknown.
using SnapCheck = std::function<Task<std::optional<bool>>()>;

// What the check reads from the outside world; system() is the real one.
struct LinuxSecretServiceHost {
  const Environment* environment = nullptr;
  std::function<bool(const std::string& path)> fileExists;
  std::function<Task<std::shared_ptr<DBusClient>>()> openSessionBus;
  SnapCheck snapCheck;

  static LinuxSecretServiceHost system();
};

// Throws LinuxSnapPasswordManagerDisconnected, LinuxSecretServiceUnavailable,
// LinuxSecretServiceSetupException, LinuxSecretServiceUnlockCancelled,
// LinuxSecretServiceProtocolException, a TimeoutError or a DBusError.
Task<void> checkLinuxSecretServiceReadiness(Duration timeout = kReadinessTimeout,
                                            LinuxSecretServiceHost host = LinuxSecretServiceHost::system());

// The check on an open client; an empty snapCheck means "not in a snap".
Task<void> prepareLinuxSecretService(std::shared_ptr<DBusClient> client, std::optional<std::string> secretBackend,
                                     bool sandboxed, SnapCheck snapCheck, Duration timeout);

// True only when the portal's Secret interface reports version 1 (a "u");
// every error answers false.
Task<bool> linuxSecretPortalAvailable(DBusClient& client);

bool usesLibsecretSecretService(const std::optional<std::string>& secretBackend, bool sandboxed,
                                bool portalAvailable);

}  // namespace qv::secret_service
