// The start-up expiry check and the identity resolver read a token's claims
// the same way: a token is readable to both or to neither.
#include "quillvane/di/startup_token_refresh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "quillvane/services/profile/bootstrap/profile_identity_resolver.h"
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
  };
  for (const ReadCase& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(resolverReads(row.token), row.readable);
    // An unreadable token counts as expired, whatever its "exp" says.
    EXPECT_EQ(isAccessTokenExpired(row.token, Instant::fromSeconds(kNow)), !row.readable);
  }
}

}  // namespace
}  // namespace qv
