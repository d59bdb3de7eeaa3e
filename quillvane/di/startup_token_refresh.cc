#include "quillvane/di/startup_token_refresh.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "base/async/combinators.h"
#include "base/http/http_client.h"
#include "quillvane/services/api/backend_base.h"
#include "quillvane/services/api/jwt_utils.h"
#include "quillvane/services/profile/bootstrap/profile_credential_handoff.h"

namespace qv {

namespace {

std::optional<std::string> nonEmptyText(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  auto text = found->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

bool isAccessTokenExpired(std::string_view token, Instant now) {
  const std::optional<Instant> expiry = JwtUtils::expiryOf(token);
  return !expiry || now > *expiry;
}

Task<HttpResponse> postStartupTokenRefresh(HttpSend send, std::string accountBaseUrl, std::string refreshToken) {
  // The backend client's own rule: the refresh token travels only over https
  // (plain http to loopback), to the account base itself, and no redirect
  // takes it anywhere else.
  const BackendBase account("account", std::move(accountBaseUrl));
  HttpRequest request("POST", account.urlFor("/token/refresh/"));
  request.headers.set("Content-Type", "application/json");
  request.body = nlohmann::json{{"refresh", refreshToken}}.dump();
  request.timeout = kStartupTokenRefreshLimit;
  request.followRedirects = false;
  request.maxBodyBytes = kAccountAnswerLimit;
  Task<HttpResponse> sending = send(std::move(request));
  co_return co_await withTimeout(std::move(sending), kStartupTokenRefreshLimit);
}

Task<std::optional<std::string>> refreshScopedAccessToken(HttpSend send, const Clock& clock,
                                                          std::string accountBaseUrl,
                                                          std::optional<std::string> refreshToken,
                                                          std::shared_ptr<SecureStorage> profileStorage) {
  if (!refreshToken || refreshToken->empty()) co_return std::nullopt;
  try {
    const HttpResponse response =
        co_await postStartupTokenRefresh(std::move(send), std::move(accountBaseUrl), *refreshToken);
    if (response.status != 200) co_return std::nullopt;
    const auto body = nlohmann::json::parse(response.body, nullptr, false);
    if (!body.is_object()) co_return std::nullopt;
    const auto access = nonEmptyText(body, "access");
    if (!access || isAccessTokenExpired(*access, clock.now())) co_return std::nullopt;
    co_await profileStorage->write(kAccessTokenKey, *access);
    if (const auto rotated = nonEmptyText(body, "refresh")) co_await profileStorage->write(kRefreshTokenKey, *rotated);
    co_return access;
  } catch (...) {
    co_return std::nullopt;
  }
}

HttpSend defaultHttpSend() {
  return [](HttpRequest request) -> Task<HttpResponse> {
    return [](HttpRequest sent) -> Task<HttpResponse> {
      HttpClient client;
      co_return co_await client.send(std::move(sent));
    }(std::move(request));
  };
}

}  // namespace qv
