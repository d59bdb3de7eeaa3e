// A loopback stand-in for the account service's token refresh
// ("POST /token/refresh/"): answers as scripted, and mints unsigned
// JWT-shaped tokens with a principal and an expiry for tests to store.
// Thread-safe, like the FakeHttpServer it runs on.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/fakes/fake_http_server.h"

namespace qv::test {

class FakeAccountServer {
 public:
  enum class RefreshAnswer {
    // 200 with a fresh access token and a rotated refresh token.
    rotate,
    // 200 with a fresh access token only.
    noRotation,
    unauthorized,
    // 200 with an access token that expired an hour before `now`.
    expiredAccess,
  };

  // `now` (seconds since the epoch) is the instant the minted tokens are
  // measured from; `principal` the "sub" of every minted access token.
  FakeAccountServer(std::string principal, std::int64_t nowSeconds);

  // "http://127.0.0.1:<port>"
  std::string baseUrl() const { return server_.baseUrl(); }
  void answerRefreshWith(RefreshAnswer answer) { answer_ = answer; }

  // The refresh tokens received, in order.
  std::vector<std::string> refreshTokensReceived() const;
  std::vector<FakeHttpRequest> requests() const { return server_.requests(); }
  // The tokens the last answer carried (empty before any).
  std::string lastIssuedAccessToken() const;
  std::string lastIssuedRefreshToken() const;

  // header.payload.signature with {"sub": principal, "exp": exp}.
  static std::string mintAccessToken(const std::string& principal, std::int64_t expSeconds);

 private:
  FakeHttpResponse answer(const FakeHttpRequest& request);

  std::string principal_;
  std::int64_t now_seconds_;
  std::atomic<RefreshAnswer> answer_{RefreshAnswer::rotate};
  mutable std::mutex mutex_;
  int issued_ = 0;
  std::string last_access_;
  std::string last_refresh_;
  FakeHttpServer server_;
};

}  // namespace qv::test
