#include "quillvane/di/startup_token_refresh.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <utility>

#include "base/async/combinators.h"
#include "base/http/http_client.h"
#include "quillvane/services/profile/bootstrap/profile_credential_handoff.h"
#include "quillvane_crypto/base64url.h"

namespace qv {

namespace {

std::optional<nlohmann::json> claimsOf(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  try {
    const auto bytes = crypto::base64UrlDecode(token.substr(first + 1, second - first - 1));
    auto claims = nlohmann::json::parse(std::string(bytes.begin(), bytes.end()));
    if (!claims.is_object()) return std::nullopt;
    return claims;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> nonEmptyText(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  auto text = found->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

bool isAccessTokenExpired(std::string_view token, Instant now) {
  const auto claims = claimsOf(token);
  if (!claims) return true;
  const auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number()) return true;
  // A fractional "exp" is cut to whole seconds, as the token's issuer counts.
  const double seconds = std::trunc(exp->get<double>());
  constexpr double kMaxSeconds = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1000000);
  if (seconds >= kMaxSeconds) return false;
  if (seconds <= -kMaxSeconds) return true;
  return now > Instant::fromSeconds(static_cast<std::int64_t>(seconds));
}

Task<HttpResponse> postStartupTokenRefresh(HttpSend send, std::string accountBaseUrl, std::string refreshToken) {
  HttpRequest request("POST", accountBaseUrl + "/token/refresh/");
  request.headers.set("Content-Type", "application/json");
  request.body = nlohmann::json{{"refresh", refreshToken}}.dump();
  request.timeout = kStartupTokenRefreshLimit;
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
