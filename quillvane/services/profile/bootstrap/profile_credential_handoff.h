// Moves the sign-in tokens ("access_token", "refresh_token") between the
// secure-store namespaces of local profiles. Every step is one secure-store
// call whose failure propagates; nothing is rolled back, so a failed transfer
// may leave the tokens in both namespaces but never in neither.
#pragma once

#include <memory>
#include <string>

#include "base/async/task.h"
#include "quillvane/services/profile/secure_storage.h"

namespace qv {

inline constexpr char kAccessTokenKey[] = "access_token";
inline constexpr char kRefreshTokenKey[] = "refresh_token";

class ProfileCredentialHandoff {
 public:
  explicit ProfileCredentialHandoff(std::shared_ptr<SecureStorage> deviceStore);

  // Writes the refresh token before the access token, so an access token is
  // never stored without its refresh token.
  Task<void> writeIssuedCredentials(std::string accessToken, std::string refreshToken, std::string profileId);
  // The access token into the target; the source's refresh token with it
  // when the source has a non-empty one.
  Task<void> copy(std::string accessToken, std::string sourceProfileId, std::string targetProfileId);
  Task<void> clearSource(std::string profileId);
  // copy, then clearSource of the source unless it is the target.
  Task<void> transfer(std::string accessToken, std::string sourceProfileId, std::string targetProfileId);

 private:
  std::shared_ptr<SecureStorage> device_store_;
};

}  // namespace qv
