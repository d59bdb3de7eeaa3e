#include "quillvane/services/secret_service/secret_service_readiness.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/async/combinators.h"
#include "quillvane/services/secret_service/readiness_budget.h"
#include "quillvane/services/secret_service/secret_service_errors.h"
#include "quillvane/services/secret_service/secret_service_names.h"
#include "quillvane/services/secret_service/secret_service_provider.h"
#include "quillvane/services/secret_service/secret_service_unlock.h"
#include "quillvane/services/secret_service/snap_connection.h"

namespace qv::secret_service {
namespace {

bool fileExistsOnDisk(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

Task<std::optional<bool>> runSnapctl() { return snapPasswordManagerConnected(); }

Task<bool> portalVersionIsOne(DBusClient& client) {
  Variant version = co_await getProperty(client, kPortalName, kPortalPath, kPortalSecretInterface, "version");
  co_return version.hasType("u") && g_variant_get_uint32(version.get()) == 1;
}

Task<void> ensureProviderAndUnlock(std::shared_ptr<DBusClient> client, const ReadinessBudget& budget) {
  RemainingTime remaining = [&budget] { return budget.remaining(); };
  co_await ensureLinuxSecretServiceProvider(*client, remaining);
  co_await unlockLinuxSecretService(client, budget.remaining());
}

}  // namespace

LinuxSecretServiceHost LinuxSecretServiceHost::system() {
  static const SystemEnvironment environment;
  return {&environment, &fileExistsOnDisk, &openSessionBusClient, &runSnapctl};
}

Task<void> checkLinuxSecretServiceReadiness(Duration timeout, LinuxSecretServiceHost host) {
  std::shared_ptr<DBusClient> client = co_await host.openSessionBus();
  std::exception_ptr failure;
  try {
    const Environment& environment = *host.environment;
    const bool sandboxed = environment.get("SNAP_NAME").has_value() || host.fileExists("/.flatpak-info");
    SnapCheck snap_check = environment.get("SNAP").has_value() ? host.snapCheck : SnapCheck();
    co_await prepareLinuxSecretService(client, environment.get("SECRET_BACKEND"), sandboxed, std::move(snap_check),
                                       timeout);
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await client->close();
  } catch (...) {
    // Closing a private connection that already broke changes nothing.
  }
  if (failure) std::rethrow_exception(failure);
}

Task<void> prepareLinuxSecretService(std::shared_ptr<DBusClient> client, std::optional<std::string> secretBackend,
                                     bool sandboxed, SnapCheck snapCheck, Duration timeout) {
  const ReadinessBudget budget(timeout);
  bool portal_available = false;
  if (sandboxed) portal_available = co_await withTimeout(linuxSecretPortalAvailable(*client), budget.remaining());
  if (!usesLibsecretSecretService(secretBackend, sandboxed, portal_available)) co_return;

  std::optional<bool> snap_connected = true;
  if (snapCheck) snap_connected = co_await withTimeout(snapCheck(), budget.remaining());
  if (snap_connected == false) throw LinuxSnapPasswordManagerDisconnected();

  try {
    co_await ensureProviderAndUnlock(client, budget);
  } catch (const DBusError& error) {
    // Inside a snap whose interface state is unknown, a refusal by the bus is
    // the missing connection.
    if (error.isAccessDenied() && !snap_connected.has_value()) throw LinuxSnapPasswordManagerDisconnected();
    throw;
  }
}

Task<bool> linuxSecretPortalAvailable(DBusClient& client) {
  try {
    co_return co_await portalVersionIsOne(client);
  } catch (...) {
  }
  co_return false;
}

bool usesLibsecretSecretService(const std::optional<std::string>& secretBackend, bool sandboxed,
                                bool portalAvailable) {
  if (sandboxed && portalAvailable) return false;
  return secretBackend != "file";
}

}  // namespace qv::secret_service
