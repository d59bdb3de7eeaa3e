#include "quillvane/services/profile/bootstrap/profile_session_bootstrap.h"

#include <utility>

#include "quillvane/startup/error_kinds.h"

namespace qv {

ProfileSessionBootstrap::ProfileSessionBootstrap(ProfileManager profiles, ProfileIdentityResolver identity,
                                                 LegacyProfileMigrationService migration)
    : profiles_(std::move(profiles)), identity_(identity), migration_(std::move(migration)) {}

Task<std::string> ProfileSessionBootstrap::initializeDefaultLocalProfile() {
  std::string id = co_await profiles_.ensureBootstrapProfileId();
  co_await migration_.importLegacyRootIntoDefault(id);
  co_await migration_.createCleanProfile(id);
  co_return id;
}

Task<ProfileActivationResult> ProfileSessionBootstrap::attachAfterAuthentication(std::string accessToken,
                                                                                 bool hasMeaningfulLocalRuntimeState,
                                                                                 LegacyOwnershipEvidence evidence) {
  std::string principal = identity_.resolveCanonicalPrincipalId(accessToken);
  LocalProfileRegistry registry = co_await profiles_.load();
  if (std::optional<std::string> mapped = registry.profileIdFor(principal)) {
    co_return co_await attachMappedProfile(std::move(principal), std::move(*mapped), std::move(registry),
                                           hasMeaningfulLocalRuntimeState, std::move(evidence));
  }
  co_return co_await attachUnmappedPrincipal(std::move(principal), hasMeaningfulLocalRuntimeState,
                                             std::move(evidence));
}

// An account whose own profile never received durable data gets the default
// local data instead when that data is provably the account's.
Task<ProfileActivationResult> ProfileSessionBootstrap::attachMappedProfile(std::string principal,
                                                                           std::string mappedProfileId,
                                                                           LocalProfileRegistry registry,
                                                                           bool hasMeaningfulLocalRuntimeState,
                                                                           LegacyOwnershipEvidence evidence) {
  std::string profile = mappedProfileId;
  const std::optional<std::string>& bootstrap = registry.bootstrapProfileId();
  if (bootstrap && *bootstrap != mappedProfileId && !registry.isSeparate(principal)) {
    const bool durable = co_await migration_.hasDurableTrackerData(mappedProfileId);
    LegacyMigrationInspection inspection =
        co_await migration_.inspectProfile(principal, evidence.ids(), *bootstrap, hasMeaningfulLocalRuntimeState);
    if (!durable && inspection.classification == LegacyStateClassification::provenOwned) {
      co_await profiles_.replaceEmptyMappingWithBootstrap(principal, mappedProfileId);
      profile = *bootstrap;
    }
  }
  co_await profiles_.markActiveProfile(profile);
  co_return ProfileActivationResult::attached(std::move(profile));
}

Task<ProfileActivationResult> ProfileSessionBootstrap::attachUnmappedPrincipal(std::string principal,
                                                                               bool hasMeaningfulLocalRuntimeState,
                                                                               LegacyOwnershipEvidence evidence) {
  std::string bootstrap = co_await initializeDefaultLocalProfile();
  const bool fresh = co_await migration_.wasInitializedWithoutLegacyState(bootstrap);
  if (!fresh || hasMeaningfulLocalRuntimeState) {
    LegacyMigrationInspection inspection =
        co_await migration_.inspectProfile(principal, evidence.ids(), bootstrap, hasMeaningfulLocalRuntimeState);
    switch (inspection.classification) {
      case LegacyStateClassification::empty:
      case LegacyStateClassification::provenOwned:
        break;
      case LegacyStateClassification::meaningfulUnproven:
        co_return ProfileActivationResult::adoptionRequired(std::move(bootstrap));
      case LegacyStateClassification::conflictingOrMixed:
        co_return co_await attachCleanProfile(std::move(principal), false);
    }
  }
  co_await profiles_.assignBootstrapProfileToPrincipal(principal);
  co_await profiles_.markActiveProfile(bootstrap);
  co_return ProfileActivationResult::attached(std::move(bootstrap));
}

Task<ProfileActivationResult> ProfileSessionBootstrap::attachCleanProfile(std::string principal, bool keepSeparate) {
  std::string profile = co_await profiles_.resolveOrCreateProfileId(std::move(principal), keepSeparate);
  co_await migration_.createCleanProfile(profile);
  co_await profiles_.markActiveProfile(profile);
  co_return ProfileActivationResult::attached(std::move(profile));
}

Task<ProfileActivationResult> ProfileSessionBootstrap::adoptAfterExplicitConsent(std::string accessToken,
                                                                                 bool hasMeaningfulLocalRuntimeState,
                                                                                 LegacyOwnershipEvidence evidence) {
  std::string principal = identity_.resolveCanonicalPrincipalId(accessToken);
  std::string bootstrap = co_await initializeDefaultLocalProfile();
  LegacyMigrationInspection inspection =
      co_await migration_.inspectProfile(principal, evidence.ids(), bootstrap, hasMeaningfulLocalRuntimeState);
  if (inspection.classification != LegacyStateClassification::meaningfulUnproven) {
    throw StateError(kDefaultStateNoLongerAdoptableMessage);
  }
  co_await profiles_.assignBootstrapProfileToPrincipal(principal);
  co_await profiles_.markActiveProfile(bootstrap);
  co_return ProfileActivationResult::attached(std::move(bootstrap));
}

Task<ProfileActivationResult> ProfileSessionBootstrap::attachWithoutAdoption(std::string accessToken) {
  std::string principal = identity_.resolveCanonicalPrincipalId(accessToken);
  co_return co_await attachCleanProfile(std::move(principal), true);
}

Task<ProfileActivationResult> ProfileSessionBootstrap::restoreDefaultAfterAuthenticationProof(
    std::string accessToken, LegacyOwnershipEvidence evidence) {
  std::string principal = identity_.resolveCanonicalPrincipalId(accessToken);
  LocalProfileRegistry registry = co_await profiles_.load();
  const std::optional<std::string>& bootstrap = registry.bootstrapProfileId();
  const std::optional<std::string>& active = registry.activeProfileId();
  const bool proven = evidence.canonicalIds.size() == 1 && *evidence.canonicalIds.begin() == principal;
  // A principal with a profile of its own cannot take the default one too;
  // trying would fail every start-up, so the default stays signed out.
  const bool unmapped = !registry.profileIdFor(principal);
  if (!bootstrap || (active && *active != *bootstrap) || !proven || !unmapped) {
    co_return ProfileActivationResult::signedOut();
  }
  std::string profile = *bootstrap;
  co_await profiles_.assignBootstrapProfileToPrincipal(principal);
  co_await profiles_.markActiveProfile(profile);
  co_return ProfileActivationResult::attached(std::move(profile));
}

}  // namespace qv
