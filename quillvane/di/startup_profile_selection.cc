#include "quillvane/di/startup_profile_selection.h"

#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "base/async/combinators.h"
#include "quillvane/di/startup_token_refresh.h"
#include "quillvane/services/profile/bootstrap/legacy_ownership_detector.h"
#include "quillvane/services/profile/bootstrap/profile_credential_handoff.h"
#include "quillvane/services/profile/bootstrap/profile_identity_resolver.h"
#include "quillvane/services/profile/profile_path_resolver.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/registry/profile_manager.h"

namespace qv {

std::optional<std::string> selectDurableProfileRecovery(const std::set<std::string>& profilesWithDurableData,
                                                        const LocalProfileRegistry& registry) {
  const auto& bootstrap = registry.bootstrapProfileId();
  if (!bootstrap || registry.activeProfileId() != bootstrap) return std::nullopt;
  if (profilesWithDurableData.contains(*bootstrap)) return std::nullopt;
  std::optional<std::string> found;
  for (const auto& [principal, profileId] : registry.profileIdByCanonicalPrincipalId()) {
    if (!profilesWithDurableData.contains(profileId)) continue;
    if (found) return std::nullopt;
    found = profileId;
  }
  return found;
}

StartupProfileSelection::StartupProfileSelection(std::shared_ptr<SecureStorage> deviceStore,
                                                 const AppConfig& deviceConfiguration,
                                                 ProfileSessionBootstrap& bootstrap,
                                                 LegacyProfileMigrationService& migration, HttpSend send,
                                                 const Clock& clock)
    : device_store_(std::move(deviceStore)),
      device_configuration_(deviceConfiguration),
      bootstrap_(bootstrap),
      migration_(migration),
      send_(std::move(send)),
      clock_(clock) {}

Task<std::optional<RememberedProfileSelection>> StartupProfileSelection::preflightRememberedProfile() {
  try {
    co_return co_await rememberedSelection();
  } catch (...) {
    co_return std::nullopt;
  }
}

Task<std::optional<RememberedProfileSelection>> StartupProfileSelection::rememberedSelection() {
  ProfileManager profiles(device_store_);
  LocalProfileRegistry registry = co_await profiles.load();
  const std::optional<std::string> bootstrap = registry.bootstrapProfileId();
  std::optional<std::string> remembered = registry.activeProfileId() ? registry.activeProfileId() : bootstrap;
  if (!remembered) co_return std::nullopt;

  if (remembered == bootstrap) {
    if (auto recovered = co_await durableRecoveryProfile(registry)) {
      co_await profiles.markActiveProfile(*recovered);
      remembered = std::move(recovered);
      registry = co_await profiles.load();
    }
  }
  if (remembered == bootstrap) co_return co_await bootstrapSelection(*bootstrap, std::move(registry));
  if (profileDirectoryExists(*remembered)) {
    co_return co_await preflightProfileSelection(*remembered, std::move(registry));
  }
  co_await profiles.clearActiveProfile();
  co_return std::nullopt;
}

Task<std::optional<std::string>> StartupProfileSelection::durableRecoveryProfile(const LocalProfileRegistry& registry) {
  // Only a mapped profile can be recovered to, whatever the bootstrap
  // profile holds: without one no entry database needs opening.
  if (registry.profileIdByCanonicalPrincipalId().empty()) co_return std::nullopt;
  std::vector<std::string> candidates;
  if (registry.bootstrapProfileId()) candidates.push_back(*registry.bootstrapProfileId());
  for (const auto& [principal, profileId] : registry.profileIdByCanonicalPrincipalId()) candidates.push_back(profileId);
  std::set<std::string> durable;
  for (const auto& profileId : candidates) {
    if (co_await migration_.hasDurableTrackerData(profileId)) durable.insert(profileId);
  }
  co_return selectDurableProfileRecovery(durable, registry);
}

Task<std::optional<RememberedProfileSelection>> StartupProfileSelection::bootstrapSelection(
    std::string bootstrapId, LocalProfileRegistry registry) {
  if (auto restored = co_await restoreImportedDefaultSession(bootstrapId)) co_return restored;
  std::vector<std::string> others;
  for (const auto& [principal, profileId] : registry.profileIdByCanonicalPrincipalId()) {
    if (profileId != bootstrapId && profileDirectoryExists(profileId)) others.push_back(profileId);
  }
  if (others.size() == 1) {
    auto selection = co_await preflightProfileSelection(others.front(), std::move(registry));
    if (selection.authenticated) co_return selection;
  }
  co_return RememberedProfileSelection{bootstrapId, false};
}

Task<RememberedProfileSelection> StartupProfileSelection::preflightProfileSelection(std::string profileId,
                                                                                   LocalProfileRegistry registry) {
  try {
    if (auto token = co_await validAccessToken(profileId)) {
      const std::string principal = ProfileIdentityResolver().resolveCanonicalPrincipalId(*token);
      if (registry.profileIdFor(principal) == profileId) {
        if (auto repaired = co_await repairEmptyMappedProfileAtStartup(*token, profileId, std::move(registry))) {
          co_return *repaired;
        }
        co_return RememberedProfileSelection{profileId, true};
      }
    }
  } catch (...) {
  }
  co_return RememberedProfileSelection{profileId, false};
}

Task<std::optional<RememberedProfileSelection>> StartupProfileSelection::restoreImportedDefaultSession(
    std::string bootstrapId) {
  const auto token = co_await validAccessToken(bootstrapId);
  if (!token) co_return std::nullopt;
  auto evidence = LegacyOwnershipDetector::detectFromSqliteFile(entryDatabaseFile(bootstrapId));
  const auto result = co_await bootstrap_.restoreDefaultAfterAuthenticationProof(*token, std::move(evidence));
  if (result.state != ProfileActivationState::attached || !result.profileId) co_return std::nullopt;
  co_return RememberedProfileSelection{*result.profileId, true};
}

Task<std::optional<RememberedProfileSelection>> StartupProfileSelection::repairEmptyMappedProfileAtStartup(
    std::string accessToken, std::string mappedProfileId, LocalProfileRegistry registry) {
  const auto bootstrap = registry.bootstrapProfileId();
  if (!bootstrap || *bootstrap == mappedProfileId) co_return std::nullopt;
  if (co_await migration_.hasDurableTrackerData(mappedProfileId)) co_return std::nullopt;
  const auto evidence = LegacyOwnershipDetector::detectFromSqliteFile(entryDatabaseFile(*bootstrap));
  const std::string principal = ProfileIdentityResolver().resolveCanonicalPrincipalId(accessToken);
  if (evidence.canonicalIds.size() != 1 || *evidence.canonicalIds.begin() != principal) co_return std::nullopt;

  ProfileCredentialHandoff handoff(device_store_);
  ProfileManager profiles(device_store_);
  co_await handoff.copy(accessToken, mappedProfileId, *bootstrap);
  co_await profiles.replaceEmptyMappingWithBootstrap(principal, mappedProfileId);
  co_await profiles.markActiveProfile(*bootstrap);
  co_await handoff.clearSource(mappedProfileId);
  co_return RememberedProfileSelection{*bootstrap, true};
}

namespace {

// A token as read, or why it could not be: a failure counts only where the
// token is needed.
struct TokenRead {
  std::optional<std::string> value;
  std::exception_ptr failure;

  std::optional<std::string> take() {
    if (failure) std::rethrow_exception(failure);
    return std::move(value);
  }
};

Task<TokenRead> readToken(std::shared_ptr<SecureStorage> storage, std::string key) {
  TokenRead read;
  try {
    read.value = co_await storage->read(std::move(key));
  } catch (...) {
    read.failure = std::current_exception();
  }
  co_return read;
}

}  // namespace

Task<std::optional<std::string>> StartupProfileSelection::validAccessToken(std::string profileId) {
  auto storage = std::make_shared<ProfileScopedSecureStorage>(profileId, device_store_);
  // Both at once, one keyring round trip: the refresh token is needed
  // whenever the access token is missing or expired, as it mostly is.
  std::vector<Task<TokenRead>> reads;
  reads.push_back(readToken(storage, kAccessTokenKey));
  reads.push_back(readToken(storage, kRefreshTokenKey));
  std::vector<TokenRead> tokens = co_await whenAll(std::move(reads));
  std::optional<std::string> access = tokens[0].take();
  if (access && !isAccessTokenExpired(*access, clock_.now())) co_return access;
  std::optional<std::string> refresh = tokens[1].take();
  co_return co_await refreshScopedAccessToken(send_, clock_, device_configuration_.backendAccountBaseUrl(),
                                              std::move(refresh), std::move(storage));
}

bool StartupProfileSelection::profileDirectoryExists(const std::string& profileId) const {
  std::error_code error;
  const auto directory = ProfilePathResolver(device_configuration_.appLocalDir()).profileDirectory(profileId);
  return std::filesystem::is_directory(directory, error);
}

std::filesystem::path StartupProfileSelection::entryDatabaseFile(const std::string& profileId) const {
  return device_configuration_.forProfile(profileId).dbFilePath();
}

}  // namespace qv
