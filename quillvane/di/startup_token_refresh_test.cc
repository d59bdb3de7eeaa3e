// The start-up expiry check, the identity resolver and the backend client
// read a token's claims the same way: a token is readable to all or to none.
#include "quillvane/di/startup_token_refresh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/async/run.h"
#include "quillvane/services/api/backend_base.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/services/keys/account_user_id.h"
#include "quillvane/services/profile/bootstrap/profile_identity_resolver.h"
#include "quillvane/utils/app_logger.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane_crypto/base64url.h"

namespace qv {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

std::string urlPayload(const std::string& claims) {
  return crypto::b64UrlNoPad(crypto::asBytes(claims));
}

std::string standardPayload(const std::string& claims) {
  std::string text = urlPayload(claims);
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  return text;
}

std::string padded(std::string text) {
  while (text.size() % 4 != 0) text += '=';
  return text;
}

std::string tokenWith(const std::string& payload) { return "eyJhbGciOiJIUzI1NiJ9." + payload + ".c2ln"; }

bool resolverReads(const std::string& token) {
  try {
    ProfileIdentityResolver().resolveCanonicalPrincipalId(token);
    return true;
  } catch (const FormatError&) {
    return false;
  }
}

struct ReadCase {
  const char* name;
  std::string token;
  bool readable;
};

TEST(AccessTokenClaimsTest, ExpiryCheckAndResolverReadTheSameTokens) {
  // "??>>" encodes with "_" and "-" in the URL alphabet, "/" and "+" in the standard one.
  const std::string claims = R"({"sub":"??>>","exp":)" + std::to_string(kNow + 3600) + "}";
  ASSERT_NE(urlPayload(claims), standardPayload(claims));
  const ReadCase rows[] = {
      {"url alphabet", tokenWith(urlPayload(claims)), true},
      {"url alphabet padded", tokenWith(padded(urlPayload(R"({"sub":"ab","exp":1800003600})"))), true},
      {"standard alphabet", tokenWith(standardPayload(claims)), false},
      {"wrong padding", tokenWith(urlPayload(R"({"sub":"ab","exp":1800003600})") + "==="), false},
      {"four parts", tokenWith(urlPayload(claims)) + ".more", false},
  };
  for (const ReadCase& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(resolverReads(row.token), row.readable);
    EXPECT_EQ(keys::accountUserIdFromAccessToken(row.token, [](const std::string&) {}).has_value(), row.readable);
    // An unreadable token counts as expired, whatever its "exp" says.
    EXPECT_EQ(isAccessTokenExpired(row.token, Instant::fromSeconds(kNow)), !row.readable);
  }
}

// The refresh token goes where the backend client would send it, and
// nowhere else: https, or plain http to loopback, on the account base.
TEST(StartupRefreshTransportTest, RefreshTokenTravelsOnlyUnderTheClientsRule) {
  struct Case {
    std::string base;
    bool sent;
  };
  const Case cases[] = {
      {"https://accounts.example", true},
      {"http://127.0.0.1:8000", true},
      {"http://localhost:8000/api", true},
      {"http://accounts.example", false},
      {"http://10.0.0.7", false},
      {"https://user:pw@accounts.example", false},
      {"ftp://accounts.example", false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.base);
    std::vector<HttpRequest> sent;
    HttpSend send = [&sent](HttpRequest request) -> Task<HttpResponse> {
      sent.push_back(request);
      return [](std::string access) -> Task<HttpResponse> {
        co_return HttpResponse{200, {}, nlohmann::json{{"access", access}}.dump(), ""};
      }("eyJhbGciOiJub25lIn0." + urlPayload(R"({"exp":)" + std::to_string(kNow + 60) + "}") + ".c2ln");
    };
    auto storage = std::make_shared<test::InMemorySecureStorage>();
    FakeClock clock(Instant::fromSeconds(kNow));
    const auto access = runTask(refreshScopedAccessToken(send, clock, row.base, "r1", storage));
    EXPECT_EQ(access.has_value(), row.sent);
    ASSERT_EQ(sent.size(), row.sent ? 1u : 0u);
    if (!row.sent) continue;
    EXPECT_EQ(sent[0].url, row.base + "/token/refresh/");
    EXPECT_FALSE(sent[0].followRedirects);
    EXPECT_EQ(sent[0].maxBodyBytes, kAccountAnswerLimit);
  }
}

// The start-up and the backend client judge a token by one reading of its
// "exp": a fraction, a text or a number no instant holds is no expiry to
// either (away from the expiry instant itself, where each keeps its rule).
TEST(AccessTokenClaimsTest, StartUpAndClientAgreeOnExpiry) {
  const std::string later = std::to_string(kNow + 3600);
  const std::string earlier = std::to_string(kNow - 3600);
  const std::string claims[] = {
      R"({"exp":)" + later + "}",
      R"({"exp":)" + earlier + "}",
      R"({"exp":)" + later + ".5}",
      R"({"exp":)" + later + ".0}",
      R"({"exp":")" + later + "\"}",
      R"({"exp":1e300})",
      R"({"exp":18446744073709551615})",
      R"({"exp":-9223372036854775808})",
      R"({"sub":"a"})",
  };
  FakeClock clock(Instant::fromSeconds(kNow));
  for (const std::string& claim : claims) {
    SCOPED_TRACE(claim);
    const std::string token = tokenWith(urlPayload(claim));
    auto store = std::make_shared<test::InMemorySecureStorage>();
    runTask(store->write("access_token", token));
    QuillvaneApiServiceSettings settings;
    settings.accountBaseUrl = "https://accounts.example";
    auto api = std::make_shared<QuillvaneApiService>(
        settings, store, std::make_shared<AppLogger>(LogLevel::error, std::make_shared<test::RecordingSink>()),
        [](HttpRequest) -> Task<HttpResponse> { throw std::runtime_error("no network"); }, clock);
    EXPECT_EQ(isAccessTokenExpired(token, clock.now()), !runTask(api->isAccessTokenValid()));
  }
  EXPECT_FALSE(isAccessTokenExpired(tokenWith(urlPayload(claims[0])), clock.now()));
  EXPECT_TRUE(isAccessTokenExpired(tokenWith(urlPayload(claims[2])), clock.now()));
}

}  // namespace
}  // namespace qv
