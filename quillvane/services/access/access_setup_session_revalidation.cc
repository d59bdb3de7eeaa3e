#include "quillvane/services/access/access_setup_session_revalidation.h"

#include <array>
#include <utility>

#include "quillvane/services/profile/bootstrap/profile_identity_resolver.h"
#include "quillvane/services/profile/registry/local_profile_registry.h"
#include "quillvane/startup/error_kinds.h"

namespace qv::access {

namespace {

constexpr std::array<const char*, 9> kFailureNames = {
    "missingToken",       "invalidToken",       "unboundLocalProfile",      "currentProfileOwnedByAnotherAccount",
    "principalUnmapped",  "mappedToOtherProfile", "refreshUnavailable",     "refreshedBindingMismatch",
    "sessionChanged"};

[[noreturn]] void fail(AccessSetupSessionFailure failure) { throw AccessSetupSessionRevalidationException(failure); }

// The token's principal, or none on a format error of the resolution.
std::optional<std::string> principalOf(const std::string& token) {
  try {
    return ProfileIdentityResolver().resolveCanonicalPrincipalId(token);
  } catch (const FormatError&) {
    return std::nullopt;
  }
}

}  // namespace

std::string_view accessSetupSessionFailureName(AccessSetupSessionFailure failure) {
  return kFailureNames[static_cast<std::size_t>(failure)];
}

const char* AccessSetupSessionRevalidationException::what() const noexcept {
  return kFailureNames[static_cast<std::size_t>(failure_)];
}

Task<void> revalidateAccessSetupSession(std::optional<std::string> accessToken, std::string profileId,
                                        AccessSetupContinuation continuation, AccessTokenRefresh refresh,
                                        const LocalProfileRegistry& registry) {
  if (!accessToken || accessToken->empty()) fail(AccessSetupSessionFailure::missingToken);
  const std::optional<std::string> principal = principalOf(*accessToken);
  if (!principal) fail(AccessSetupSessionFailure::invalidToken);
  const std::optional<std::string> mapped = registry.profileIdFor(*principal);
  if (mapped != profileId) {
    if (!mapped) {
      if (registry.bootstrapProfileId() == profileId) fail(AccessSetupSessionFailure::unboundLocalProfile);
      if (registry.isMappedProfile(profileId)) fail(AccessSetupSessionFailure::currentProfileOwnedByAnotherAccount);
      fail(AccessSetupSessionFailure::principalUnmapped);
    }
    fail(AccessSetupSessionFailure::mappedToOtherProfile);
  }
  std::optional<std::string> refreshed;
  try {
    refreshed = co_await refresh();
  } catch (...) {
  }
  if (!refreshed) fail(AccessSetupSessionFailure::refreshUnavailable);
  const std::optional<std::string> refreshedPrincipal = principalOf(*refreshed);
  if (refreshedPrincipal != principal || registry.profileIdFor(*refreshedPrincipal) != profileId) {
    fail(AccessSetupSessionFailure::refreshedBindingMismatch);
  }
  co_await continuation(profileId);
}

}  // namespace qv::access
