#include "testing/fakes/fake_backend.h"

#include <thread>
#include <utility>

#include "base/async/clock.h"

namespace qv::test {

namespace {

std::string base64Url(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 63];
  return out;
}

std::optional<nlohmann::json> claimsOf(const std::string& token) {
  const auto first = token.find('.');
  const auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
  if (second == std::string::npos) return std::nullopt;
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bytes;
  unsigned bits = 0;
  int count = 0;
  for (char c : token.substr(first + 1, second - first - 1)) {
    const auto value = kAlphabet.find(c);
    if (value == std::string::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  auto claims = nlohmann::json::parse(bytes, nullptr, false);
  if (!claims.is_object()) return std::nullopt;
  return claims;
}

std::optional<std::string> bearerOf(const FakeHttpRequest& request) {
  const auto header = request.header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (!header || header->rfind(kPrefix, 0) != 0) return std::nullopt;
  return header->substr(kPrefix.size());
}

}  // namespace

FakeBackend::FakeBackend(std::string principal, std::optional<std::int64_t> nowSeconds)
    : principal_(std::move(principal)), now_seconds_(nowSeconds) {
  server_.on("POST", "/token/", [this](const FakeHttpRequest& request) { return answerLogin(request); });
  server_.on("POST", "/token/refresh/", [this](const FakeHttpRequest& request) { return answerRefresh(request); });
  server_.on("GET", "/me/", [this](const FakeHttpRequest& request) { return answerMe(request); });
}

std::int64_t FakeBackend::now() const {
  return now_seconds_ ? *now_seconds_ : SystemClock::instance().now().seconds();
}

void FakeBackend::setRefreshDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  refresh_delay_ = delay;
}

void FakeBackend::setAccessTokenLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  access_lifetime_ = lifetime;
}

void FakeBackend::setExtraAccessClaims(nlohmann::json claims) {
  std::lock_guard lock(mutex_);
  extra_claims_ = std::move(claims);
}

void FakeBackend::addAccount(const std::string& email, const std::string& password, nlohmann::json user) {
  if (!user.is_object()) user = nlohmann::json::object();
  if (!user.contains("email")) user["email"] = email;
  if (!user.contains("id")) user["id"] = principal_;
  std::lock_guard lock(mutex_);
  accounts_[email] = Account{password, std::move(user)};
}

void FakeBackend::script(const std::string& method, const std::string& path, FakeHttpResponse response) {
  server_.enqueue(method, path, std::move(response));
}

void FakeBackend::always(const std::string& method, const std::string& path, FakeHttpResponse response) {
  server_.on(method, path, [response](const FakeHttpRequest&) { return response; });
}

void FakeBackend::hangOnce(const std::string& method, const std::string& path) {
  script(method, path, FakeHttpResponse::never());
}

FakeHttpResponse FakeBackend::html(int status, std::string body) {
  FakeHttpResponse response = FakeHttpResponse::text(status, std::move(body));
  response.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  return response;
}

FakeHttpResponse FakeBackend::apiError(int status, const std::string& machineCode, const std::string& detail) {
  nlohmann::json body{{"detail", detail}};
  if (!machineCode.empty()) body["machine_code"] = machineCode;
  return FakeHttpResponse::json(status, body);
}

std::string FakeBackend::mintToken(const nlohmann::json& claims) {
  const nlohmann::json header{{"alg", "none"}, {"typ", "JWT"}};
  return base64Url(header.dump()) + "." + base64Url(claims.dump()) + ".signature";
}

std::string FakeBackend::mintAccessToken(const std::string& principal, std::int64_t expSeconds) {
  return mintToken({{"sub", principal}, {"exp", expSeconds}});
}

nlohmann::json FakeBackend::issueTokens(bool withRefresh, bool expired) {
  ++issued_;
  nlohmann::json claims = extra_claims_.is_object() ? extra_claims_ : nlohmann::json::object();
  if (!claims.contains("sub")) claims["sub"] = principal_;
  claims["exp"] = expired ? now() - 3600 : now() + access_lifetime_.count() + issued_;
  last_access_ = mintToken(claims);
  nlohmann::json body{{"access", last_access_}};
  last_refresh_.clear();
  if (withRefresh) {
    last_refresh_ = "rotated-refresh-" + std::to_string(issued_);
    body["refresh"] = last_refresh_;
  }
  return body;
}

FakeHttpResponse FakeBackend::answerLogin(const FakeHttpRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  std::lock_guard lock(mutex_);
  const auto email = body.is_object() ? body.value("email", "") : "";
  const auto found = accounts_.find(email);
  if (found == accounts_.end() || !body.contains("password") || body["password"] != found->second.password) {
    return apiError(401, "INVALID_CREDENTIALS", "No active account found with the given credentials");
  }
  nlohmann::json answer = issueTokens(true, false);
  answer["user"] = found->second.user;
  return FakeHttpResponse::json(200, answer);
}

FakeHttpResponse FakeBackend::answerRefresh(const FakeHttpRequest&) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mutex_);
    delay = refresh_delay_;
  }
  const RefreshAnswer answer = answer_.load();
  FakeHttpResponse response;
  if (answer == RefreshAnswer::unauthorized) {
    response = apiError(401, "token_not_valid", "Token is invalid or expired");
  } else {
    std::lock_guard lock(mutex_);
    response = FakeHttpResponse::json(
        200, issueTokens(answer == RefreshAnswer::rotate, answer == RefreshAnswer::expiredAccess));
  }
  if (delay.count() > 0) response.delay = delay;
  return response;
}

FakeHttpResponse FakeBackend::answerMe(const FakeHttpRequest& request) {
  const auto token = bearerOf(request);
  const auto claims = token ? claimsOf(*token) : std::nullopt;
  if (!claims || !(*claims)["exp"].is_number_integer() || (*claims)["exp"].get<std::int64_t>() <= now()) {
    return apiError(401, "AUTH_REQUIRED", "Authentication credentials were not provided.");
  }
  const std::string subject = claims->value("sub", "");
  std::lock_guard lock(mutex_);
  for (const auto& [email, account] : accounts_) {
    if (account.user.value("id", "") == subject) return FakeHttpResponse::json(200, account.user);
  }
  return FakeHttpResponse::json(200, {{"id", subject}});
}

std::vector<FakeHttpRequest> FakeBackend::requestsTo(const std::string& method, const std::string& path) const {
  std::vector<FakeHttpRequest> selected;
  for (auto& request : server_.requests()) {
    if (request.method == method && request.path == path) selected.push_back(std::move(request));
  }
  return selected;
}

std::vector<std::string> FakeBackend::refreshTokensReceived() const {
  std::vector<std::string> tokens;
  for (const auto& request : requestsTo("POST", "/token/refresh/")) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_object() && body.contains("refresh") && body["refresh"].is_string()) {
      tokens.push_back(body["refresh"].get<std::string>());
    }
  }
  return tokens;
}

std::string FakeBackend::lastIssuedAccessToken() const {
  std::lock_guard lock(mutex_);
  return last_access_;
}

std::string FakeBackend::lastIssuedRefreshToken() const {
  std::lock_guard lock(mutex_);
  return last_refresh_;
}

}  // namespace qv::test
