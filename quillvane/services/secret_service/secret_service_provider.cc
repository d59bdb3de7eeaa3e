#include "quillvane/services/secret_service/secret_service_provider.h"

#include <exception>
#include <optional>
#include <string>

#include "base/async/combinators.h"
#include "base/async/sleep.h"
#include "quillvane/services/secret_service/secret_service_errors.h"
#include "quillvane/services/secret_service/secret_service_names.h"

namespace qv::secret_service {
namespace {

Task<bool> hasOwnerNow(DBusClient& client) {
  std::optional<std::string> owner = co_await nameOwner(client, kSecretServiceName);
  co_return owner.has_value();
}

Task<bool> secretServiceHasOwner(DBusClient& client, const RemainingTime& remaining) {
  co_return co_await withTimeout(hasOwnerNow(client), remaining());
}

// After a start request the provider may take a while to claim the name.
Task<bool> waitForClaim(DBusClient& client, const RemainingTime& remaining, Instant requested) {
  Scheduler& scheduler = Scheduler::current();
  while (scheduler.now() - requested < kProviderClaimWait) {
    if (co_await secretServiceHasOwner(client, remaining)) co_return true;
    co_await sleepFor(kProviderPollInterval);
  }
  co_return false;
}

}  // namespace

Task<void> ensureLinuxSecretServiceProvider(DBusClient& client, RemainingTime remaining) {
  std::exception_ptr access_denied;
  for (const char* candidate : kProviderCandidates) {
    if (co_await secretServiceHasOwner(client, remaining)) co_return;
    Instant requested = Scheduler::current().now();
    bool started = false;
    try {
      co_await withTimeout(startServiceByName(client, candidate), remaining());
      started = true;
    } catch (const DBusError& error) {
      if (error.isAccessDenied() && !access_denied) access_denied = std::current_exception();
    }
    if (started && co_await waitForClaim(client, remaining, requested)) co_return;
  }
  if (co_await secretServiceHasOwner(client, remaining)) co_return;
  if (access_denied) std::rethrow_exception(access_denied);
  throw LinuxSecretServiceUnavailable();
}

}  // namespace qv::secret_service
