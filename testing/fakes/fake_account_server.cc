#include "testing/fakes/fake_account_server.h"

#include <utility>

namespace qv::test {

namespace {

std::string base64Url(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63]};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63]};
  }
  return out;
}

}  // namespace

FakeAccountServer::FakeAccountServer(std::string principal, std::int64_t nowSeconds)
    : principal_(std::move(principal)), now_seconds_(nowSeconds) {
  server_.on("POST", "/token/refresh/", [this](const FakeHttpRequest& request) { return answer(request); });
}

std::string FakeAccountServer::mintAccessToken(const std::string& principal, std::int64_t expSeconds) {
  const nlohmann::json header{{"alg", "none"}, {"typ", "JWT"}};
  const nlohmann::json claims{{"sub", principal}, {"exp", expSeconds}};
  return base64Url(header.dump()) + "." + base64Url(claims.dump()) + ".signature";
}

FakeHttpResponse FakeAccountServer::answer(const FakeHttpRequest&) {
  const RefreshAnswer answer = answer_.load();
  if (answer == RefreshAnswer::unauthorized) {
    return FakeHttpResponse::json(401, {{"detail", "Token is invalid or expired"}});
  }
  std::lock_guard lock(mutex_);
  ++issued_;
  const std::int64_t exp = answer == RefreshAnswer::expiredAccess ? now_seconds_ - 3600 : now_seconds_ + 3600 + issued_;
  last_access_ = mintAccessToken(principal_, exp);
  nlohmann::json body{{"access", last_access_}};
  last_refresh_.clear();
  if (answer == RefreshAnswer::rotate) {
    last_refresh_ = "rotated-refresh-" + std::to_string(issued_);
    body["refresh"] = last_refresh_;
  }
  return FakeHttpResponse::json(200, body);
}

std::vector<std::string> FakeAccountServer::refreshTokensReceived() const {
  std::vector<std::string> tokens;
  for (const auto& request : server_.requests()) {
    if (request.path != "/token/refresh/") continue;
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_object() && body.contains("refresh") && body["refresh"].is_string()) {
      tokens.push_back(body["refresh"].get<std::string>());
    }
  }
  return tokens;
}

std::string FakeAccountServer::lastIssuedAccessToken() const {
  std::lock_guard lock(mutex_);
  return last_access_;
}

std::string FakeAccountServer::lastIssuedRefreshToken() const {
  std::lock_guard lock(mutex_);
  return last_refresh_;
}

}  // namespace qv::test
