#include "quillvane/services/profile/bootstrap/profile_credential_handoff.h"

#include <optional>
#include <utility>

#include "quillvane/services/profile/profile_scoped_secure_storage.h"

namespace qv {
namespace {

// Named keys: no string temporaries inside co_await expressions.
const std::string kAccess = kAccessTokenKey;
const std::string kRefresh = kRefreshTokenKey;

}  // namespace

ProfileCredentialHandoff::ProfileCredentialHandoff(std::shared_ptr<SecureStorage> deviceStore)
    : device_store_(std::move(deviceStore)) {}

Task<void> ProfileCredentialHandoff::writeIssuedCredentials(std::string accessToken, std::string refreshToken,
                                                            std::string profileId) {
  ProfileScopedSecureStorage profile(profileId, device_store_);
  co_await profile.write(kRefresh, std::move(refreshToken));
  co_await profile.write(kAccess, std::move(accessToken));
}

Task<void> ProfileCredentialHandoff::copy(std::string accessToken, std::string sourceProfileId,
                                          std::string targetProfileId) {
  ProfileScopedSecureStorage source(sourceProfileId, device_store_);
  if (sourceProfileId == targetProfileId) {
    co_await source.write(kAccess, std::move(accessToken));
    co_return;
  }
  ProfileScopedSecureStorage target(targetProfileId, device_store_);
  std::optional<std::string> refresh = co_await source.read(kRefresh);
  co_await target.write(kAccess, std::move(accessToken));
  if (refresh && !refresh->empty()) co_await target.write(kRefresh, std::move(*refresh));
}

Task<void> ProfileCredentialHandoff::clearSource(std::string profileId) {
  ProfileScopedSecureStorage profile(profileId, device_store_);
  co_await profile.remove(kAccess);
  co_await profile.remove(kRefresh);
}

Task<void> ProfileCredentialHandoff::transfer(std::string accessToken, std::string sourceProfileId,
                                              std::string targetProfileId) {
  const bool same = sourceProfileId == targetProfileId;
  co_await copy(std::move(accessToken), sourceProfileId, targetProfileId);
  if (!same) co_await clearSource(std::move(sourceProfileId));
}

}  // namespace qv
