// Decides which local profile a session attaches: the default local profile
// at start-up, and after a sign-in the account's profile, the default local
// profile handed to the account, a separate clean profile, or the question
// whether to adopt the local data. Keeps no state of its own: everything
// lives in the registry, the profile directories and the secure store.
#pragma once

#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane/services/profile/bootstrap/legacy_ownership_detector.h"
#include "quillvane/services/profile/bootstrap/profile_identity_resolver.h"
#include "quillvane/services/profile/legacy_import/legacy_profile_migration_service.h"
#include "quillvane/services/profile/registry/profile_manager.h"

namespace qv {

inline constexpr char kDefaultStateNoLongerAdoptableMessage[] = "Default local state is no longer available for adoption.";

enum class ProfileActivationState { attached, adoptionRequired, signedOut };

// attached: the profile to attach; adoptionRequired: the default local profile
// whose data awaits the user's decision; signedOut: no profile.
struct ProfileActivationResult {
  ProfileActivationState state = ProfileActivationState::signedOut;
  std::optional<std::string> profileId;

  static ProfileActivationResult attached(std::string profileId) {
    return {ProfileActivationState::attached, std::move(profileId)};
  }
  static ProfileActivationResult adoptionRequired(std::string profileId) {
    return {ProfileActivationState::adoptionRequired, std::move(profileId)};
  }
  static ProfileActivationResult signedOut() { return {}; }

  friend bool operator==(const ProfileActivationResult&, const ProfileActivationResult&) = default;
};

class ProfileSessionBootstrap {
 public:
  ProfileSessionBootstrap(ProfileManager profiles, ProfileIdentityResolver identity,
                          LegacyProfileMigrationService migration);
  ProfileSessionBootstrap(const ProfileSessionBootstrap&) = delete;
  ProfileSessionBootstrap& operator=(const ProfileSessionBootstrap&) = delete;

  // Token errors are FormatErrors raised before anything changes; registry,
  // migration and secure-store errors propagate, and steps already done stay
  // done.

  // Makes the default local profile exist (with the legacy import) and
  // answers its id.
  Task<std::string> initializeDefaultLocalProfile();
  // `hasMeaningfulLocalRuntimeState` and `evidence` describe the session that
  // was attached before the sign-in.
  Task<ProfileActivationResult> attachAfterAuthentication(std::string accessToken,
                                                          bool hasMeaningfulLocalRuntimeState,
                                                          LegacyOwnershipEvidence evidence);
  // The user agreed to adopt the default local data; StateError when that
  // data no longer awaits the decision.
  Task<ProfileActivationResult> adoptAfterExplicitConsent(std::string accessToken,
                                                          bool hasMeaningfulLocalRuntimeState,
                                                          LegacyOwnershipEvidence evidence);
  // The user keeps the local data apart: the account gets its own clean
  // profile and is never offered the default local data again.
  Task<ProfileActivationResult> attachWithoutAdoption(std::string accessToken);
  // At start-up: the default local profile signed in when the evidence read
  // from its database names exactly the token's principal and no other
  // profile is active; otherwise signedOut with nothing changed.
  Task<ProfileActivationResult> restoreDefaultAfterAuthenticationProof(std::string accessToken,
                                                                       LegacyOwnershipEvidence evidence);

 private:
  Task<ProfileActivationResult> attachMappedProfile(std::string principal, std::string mappedProfileId,
                                                    LocalProfileRegistry registry, bool hasMeaningfulLocalRuntimeState,
                                                    LegacyOwnershipEvidence evidence);
  Task<ProfileActivationResult> attachUnmappedPrincipal(std::string principal, bool hasMeaningfulLocalRuntimeState,
                                                        LegacyOwnershipEvidence evidence);
  Task<ProfileActivationResult> attachCleanProfile(std::string principal, bool keepSeparate);

  ProfileManager profiles_;
  ProfileIdentityResolver identity_;
  LegacyProfileMigrationService migration_;
};

}  // namespace qv
