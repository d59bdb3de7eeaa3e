#include "quillvane/services/profile/registry/profile_manager.h"

#include <utility>

#include "base/async/serial_gate.h"
#include "base/ids/uuid.h"
#include "quillvane/services/profile/profile_storage_inventory.h"
#include "quillvane/services/profile/registry/profile_argument_error.h"
#include "quillvane/startup/error_kinds.h"

namespace qv {
namespace {

constexpr char kPrincipalArgument[] = "canonicalPrincipalId";
constexpr char kPrincipalMessage[] = "must be a non-empty canonical principal identity";

// Managers are created wherever the container needs one, all over the same
// document; a chain per manager would let their read-modify-writes interleave.
SerialGate& registryChain() {
  static SerialGate* gate = new SerialGate();
  return *gate;
}

void requirePrincipal(const std::string& principal) {
  requireNonBlank(principal, kPrincipalArgument, kPrincipalMessage);
}

}  // namespace

ProfileManager::ProfileManager(std::shared_ptr<SecureStorage> deviceStore, UuidGenerator uuidGenerator)
    : device_store_(std::move(deviceStore)),
      uuid_generator_(uuidGenerator ? std::move(uuidGenerator) : UuidGenerator(&generateUuidV4)) {}

template <class F>
auto ProfileManager::onChain(F body) {
  return registryChain().run(std::move(body));
}

Task<LocalProfileRegistry> ProfileManager::load() {
  return onChain([this] { return loadUnchained(); });
}

Task<std::string> ProfileManager::resolveOrCreateProfileId(std::string canonicalPrincipalId, bool keepSeparate) {
  return onChain([this, principal = std::move(canonicalPrincipalId), keepSeparate] {
    return resolveOrCreateStep(principal, keepSeparate);
  });
}

Task<std::string> ProfileManager::ensureBootstrapProfileId() {
  return onChain([this] { return ensureBootstrapStep(); });
}

Task<void> ProfileManager::assignBootstrapProfileToPrincipal(std::string canonicalPrincipalId) {
  return onChain([this, principal = std::move(canonicalPrincipalId)] { return assignBootstrapStep(principal); });
}

Task<void> ProfileManager::replaceEmptyMappingWithBootstrap(std::string canonicalPrincipalId,
                                                            std::string expectedProfileId) {
  return onChain([this, principal = std::move(canonicalPrincipalId), expected = std::move(expectedProfileId)] {
    return replaceEmptyMappingStep(principal, expected);
  });
}

Task<void> ProfileManager::markActiveProfile(std::string profileId,
                                             StartupDiagnostics::ProfileObserver onStartupProfileObservation) {
  return onChain([this, id = std::move(profileId), observer = std::move(onStartupProfileObservation)] {
    return markActiveStep(id, observer);
  });
}

Task<void> ProfileManager::clearActiveProfile() {
  return onChain([this] { return clearActiveStep(); });
}

Task<LocalProfileRegistry> ProfileManager::loadUnchained(std::optional<std::string>* storedText) {
  std::optional<std::string> stored = co_await device_store_->read(kLocalProfileRegistryKey);
  LocalProfileRegistry registry = LocalProfileRegistry::fromJsonString(stored);
  if (LocalProfileRegistry::dropsStaleActiveProfile(stored)) {
    stored = registry.toJsonString();
    co_await device_store_->write(kLocalProfileRegistryKey, *stored);
  }
  if (storedText != nullptr) *storedText = std::move(stored);
  co_return registry;
}

Task<void> ProfileManager::save(LocalProfileRegistry registry) {
  co_await device_store_->write(kLocalProfileRegistryKey, registry.toJsonString());
}

std::string ProfileManager::newProfileId() { return "p_" + uuid_generator_(); }

Task<std::string> ProfileManager::resolveOrCreateStep(std::string principal, bool keepSeparate) {
  requirePrincipal(principal);
  LocalProfileRegistry registry = co_await loadUnchained();
  if (std::optional<std::string> existing = registry.profileIdFor(principal)) {
    if (keepSeparate) co_await save(registry.withProfile(principal, *existing, true));
    co_return *existing;
  }
  std::string created = newProfileId();
  co_await save(registry.withProfile(principal, created, keepSeparate));
  co_return created;
}

Task<std::string> ProfileManager::ensureBootstrapStep() {
  LocalProfileRegistry registry = co_await loadUnchained();
  if (registry.bootstrapProfileId()) co_return *registry.bootstrapProfileId();
  std::string created = newProfileId();
  co_await save(registry.withBootstrapProfile(created));
  co_return created;
}

Task<void> ProfileManager::assignBootstrapStep(std::string principal) {
  requirePrincipal(principal);
  LocalProfileRegistry registry = co_await loadUnchained();
  if (!registry.bootstrapProfileId()) throw StateError("Default local profile does not exist.");
  const std::string bootstrap = *registry.bootstrapProfileId();
  std::optional<std::string> current = registry.profileIdFor(principal);
  if (current && *current != bootstrap) throw StateError("Canonical principal already has another profile.");
  if (registry.isMappedProfile(bootstrap)) throw StateError("Default local profile is already assigned.");
  co_await save(registry.claimBootstrapProfile(principal, bootstrap));
}

Task<void> ProfileManager::replaceEmptyMappingStep(std::string principal, std::string expectedProfileId) {
  requirePrincipal(principal);
  LocalProfileRegistry registry = co_await loadUnchained();
  if (registry.profileIdFor(principal) != expectedProfileId) {
    throw StateError("Canonical profile mapping changed during repair.");
  }
  const std::optional<std::string>& bootstrap = registry.bootstrapProfileId();
  if (!bootstrap || *bootstrap == expectedProfileId) throw StateError("No distinct bootstrap profile is available.");
  co_await save(registry.replaceMappingWithBootstrap(principal, *bootstrap));
}

Task<void> ProfileManager::markActiveStep(std::string profileId, StartupDiagnostics::ProfileObserver observer) {
  observeStartupProfile(observer, StartupProfileObservation::activationAttempted, true);
  std::optional<std::string> stored;
  LocalProfileRegistry registry = co_await loadUnchained(&stored);
  observeStartupProfile(observer, StartupProfileObservation::activationRegistryHasBootstrap,
                        registry.bootstrapProfileId().has_value());
  const bool registered = registry.isMappedProfile(profileId) || registry.bootstrapProfileId() == profileId;
  observeStartupProfile(observer, StartupProfileObservation::selectedRegistered, registered);
  if (!registered) throw StateError("Cannot activate an unregistered local profile.");
  // Every start marks its profile: a document that would be written back
  // byte for byte is left alone, which spares a keyring write per start.
  const std::string document = registry.withActiveProfile(profileId).toJsonString();
  if (document != stored) co_await device_store_->write(kLocalProfileRegistryKey, document);
  observeStartupProfile(observer, StartupProfileObservation::activationReturned, true);
}

Task<void> ProfileManager::clearActiveStep() {
  LocalProfileRegistry registry = co_await loadUnchained();
  co_await save(registry.withActiveProfile(std::nullopt));
}

}  // namespace qv
