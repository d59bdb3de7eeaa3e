#include "quillvane/di/di_registrations.h"

#include <string_view>

#include "quillvane/di/session_guard.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/navigation/route.h"

namespace qv {

namespace {

std::optional<std::string> trimmedNonEmpty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text->find_first_not_of(kBlank);
  if (first == std::string::npos) return std::nullopt;
  const auto last = text->find_last_not_of(kBlank);
  return text->substr(first, last - first + 1);
}

// Rows 1 to 9: integration foundation, backend client, Multica, the account
// state holders and the user record. The application has none of these
// services yet; the user record is therefore the registry's knowledge only.
Task<void> registerAccountAndIntegrationServices(SessionServicesContext& context) {
  context.canonicalPrincipalId = canonicalPrincipalFor(context.registry, context.profileId, context.authenticated);
  co_return;
}

// Row 14: the guarded key manager. Its guards' stores (authority lifecycle,
// reconciliation gate, pending-recovery and rollback journals) are absent
// collaborators until their subsystems land; so are the set-up import guard
// and the recovery generation. The personal source is available exactly
// when the session is signed in.
std::shared_ptr<keys::EpochKeyManager> createGuardedPersonalKeyServices(const SessionServicesContext& context) {
  keys::EpochKeyManagerOptions options;
  options.database = context.database;
  options.personalDekStorageGuard = SessionGuard().asCheck();
  options.personalDekReadCacheGuard = SessionGuard().asCheck();
  options.personalDekSourceAvailable = [authenticated = context.authenticated] { return authenticated; };
  return std::make_shared<keys::EpochKeyManager>(context.sessionStorage, context.logger, std::move(options));
}

// Rows 10 to 28: key management, personal access and the Epoch store with
// the guards around them (their checks are SessionGuards over the stores of
// rows 10 to 13). Only the key manager exists so far.
Task<void> registerKeyAccessAndEpochServices(SessionServicesContext& context) {
  std::shared_ptr<keys::EpochKeyManager> keyManager = createGuardedPersonalKeyServices(context);
  // Row 21.
  context.container->registerInstance(keyManager);
  co_return;
}

// Row 29.
void registerNavigationObserver(SessionServicesContext& context) {
  std::shared_ptr<RouteObserver> observer = context.qaNavigationObserver;
  context.container->registerInstance<RouteObserver>(observer);
  context.container->registerInstance(context.qaNavigationObserver);
}

// Rows 30 to 32: sync governor and the recovery completion services, not in
// the application yet.
Task<void> registerSyncAndRecoveryCompletion(SessionServicesContext&) { co_return; }

}  // namespace

std::optional<std::string> canonicalPrincipalFor(const LocalProfileRegistry& registry, const std::string& profileId,
                                                 bool authenticated,
                                                 const std::optional<std::string>& userCanonicalId) {
  if (!authenticated) return std::nullopt;
  for (const auto& [principal, mapped] : registry.profileIdByCanonicalPrincipalId()) {
    if (mapped == profileId) return principal;
  }
  return trimmedNonEmpty(userCanonicalId);
}

Task<void> registerSessionServices(SessionServicesContext& context) {
  co_await registerAccountAndIntegrationServices(context);
  co_await registerKeyAccessAndEpochServices(context);
  registerNavigationObserver(context);
  co_await registerSyncAndRecoveryCompletion(context);
}

}  // namespace qv
