// The start-up's view of a profile's sign-in tokens: whether an access token
// has expired, and one refresh of it against the account service. The
// refresh never fails its caller: every error answers none, and a stored
// token changes only when the service answered a usable one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "quillvane/di/di_host.h"
#include "quillvane/services/profile/secure_storage.h"

namespace qv {

inline constexpr Duration kStartupTokenRefreshLimit = std::chrono::seconds(5);

// Expired when `now` is strictly after the token's expiry as the backend
// client reads it (JwtUtils::expiryOf); a token without one counts as
// expired.
bool isAccessTokenExpired(std::string_view token, Instant now);

// POST <accountBaseUrl>/token/refresh/ with {"refresh": <token>} as JSON;
// TimeoutError after kStartupTokenRefreshLimit. Throws
// InsecureBackendUrlError, before anything is sent, for a base the backend
// client refuses (plain http to a host other than loopback); an answer past
// kAccountAnswerLimit fails with HttpResponseTooLargeError.
Task<HttpResponse> postStartupTokenRefresh(HttpSend send, std::string accountBaseUrl, std::string refreshToken);

// A fresh, unexpired access token written to `profileStorage` (with the
// rotated refresh token when the answer has one), or none.
Task<std::optional<std::string>> refreshScopedAccessToken(HttpSend send, const Clock& clock,
                                                          std::string accountBaseUrl,
                                                          std::optional<std::string> refreshToken,
                                                          std::shared_ptr<SecureStorage> profileStorage);

// A new HTTP client for each request, closed when the response is in.
HttpSend defaultHttpSend();

}  // namespace qv
