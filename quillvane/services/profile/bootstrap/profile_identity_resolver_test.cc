#include "quillvane/services/profile/bootstrap/profile_identity_resolver.h"

#include <gtest/gtest.h>

#include <string>

#include "quillvane/startup/error_kinds.h"
#include "quillvane_crypto/base64url.h"

namespace qv {
namespace {

std::string unpadded(const std::string& text) { return crypto::b64UrlNoPad(crypto::asBytes(text)); }

std::string padded(const std::string& text) {
  std::string encoded = unpadded(text);
  while (encoded.size() % 4 != 0) encoded += '=';
  return encoded;
}

std::string tokenWithPayload(const std::string& middle) { return "eyJhbGciOiJIUzI1NiJ9." + middle + ".c2ln"; }
std::string tokenWithClaims(const std::string& claimsJson) { return tokenWithPayload(unpadded(claimsJson)); }

struct PrincipalCase {
  std::string name;
  std::string token;
  std::string principal;
};

class ResolvesPrincipal : public ::testing::TestWithParam<PrincipalCase> {};

TEST_P(ResolvesPrincipal, ReturnsClaimAsStored) {
  EXPECT_EQ(ProfileIdentityResolver().resolveCanonicalPrincipalId(GetParam().token), GetParam().principal);
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, ResolvesPrincipal,
    ::testing::Values(
        PrincipalCase{"SubOnly", tokenWithClaims(R"({"sub":"alice"})"), "alice"},
        PrincipalCase{"UserIdOnly", tokenWithClaims(R"({"user_id":"42"})"), "42"},
        PrincipalCase{"SubAndEqualUserId", tokenWithClaims(R"({"sub":"bob","user_id":"bob"})"), "bob"},
        PrincipalCase{"BlankSubFallsBackToUserId", tokenWithClaims(R"({"sub":"  ","user_id":"carol"})"), "carol"},
        PrincipalCase{"NumericSubIgnoredBesideUserId", tokenWithClaims(R"({"sub":7,"user_id":"dave"})"), "dave"},
        PrincipalCase{"BlankUserIdIgnoredBesideSub", tokenWithClaims(R"({"sub":"erin","user_id":"\t"})"), "erin"},
        PrincipalCase{"ClaimIsNotTrimmed", tokenWithClaims(R"({"sub":" frank "})"), " frank "},
        // {"sub":"abcd"} needs one "=" of padding, {"sub":"abc"} two.
        PrincipalCase{"OnePaddingCharacter", tokenWithPayload(padded(R"({"sub":"abcd"})")), "abcd"},
        PrincipalCase{"TwoPaddingCharacters", tokenWithPayload(padded(R"({"sub":"abc"})")), "abc"},
        PrincipalCase{"PaddingLeftOut", tokenWithPayload(unpadded(R"({"sub":"abc"})")), "abc"},
        PrincipalCase{"UrlAlphabet", tokenWithClaims(R"({"sub":"??>>"})"), "?\?>>"},
        PrincipalCase{"UnicodeClaim", tokenWithClaims(R"({"sub":"Zoë"})"), "Zoë"},
        PrincipalCase{"EmptySignatureStillThreeParts", unpadded("{}") + "." + unpadded(R"({"sub":"g"})") + ".", "g"}),
    [](const auto& info) { return info.param.name; });

struct RefusalCase {
  std::string name;
  std::string token;
  std::string message;
};

class RefusesToken : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusesToken, ThrowsFormatErrorWithMessage) {
  try {
    ProfileIdentityResolver().resolveCanonicalPrincipalId(GetParam().token);
    FAIL() << "no error";
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), GetParam().message.c_str());
  }
}

const std::string kMalformed = "Authenticated access token is malformed.";

INSTANTIATE_TEST_SUITE_P(
    Tokens, RefusesToken,
    ::testing::Values(
        RefusalCase{"Empty", "", "Authenticated access token is required."},
        RefusalCase{"WhiteSpaceOnly", " \t\n", "Authenticated access token is required."},
        RefusalCase{"TwoParts", "eyJhbGciOiJIUzI1NiJ9." + unpadded(R"({"sub":"a"})"), kMalformed},
        RefusalCase{"FourParts", tokenWithClaims(R"({"sub":"a"})") + ".x", kMalformed},
        RefusalCase{"MiddleIsArray", tokenWithClaims(R"(["sub","a"])"), kMalformed},
        RefusalCase{"MiddleIsText", tokenWithClaims(R"("alice")"), kMalformed},
        RefusalCase{"MiddleIsNotJson", tokenWithClaims("sub=alice"), kMalformed},
        RefusalCase{"MiddleIsEmpty", tokenWithPayload(""), kMalformed},
        RefusalCase{"StandardAlphabet", tokenWithPayload("eyJzdWIiOiI/Pz4+In0="), kMalformed},
        RefusalCase{"ImpossibleLength", tokenWithPayload(unpadded(R"({"sub":"ab"})") + "A"), kMalformed},
        RefusalCase{"PaddingInTheMiddle", tokenWithPayload("eyJz=dWIiOiJhIn0"), kMalformed},
        RefusalCase{"TooMuchPadding", tokenWithPayload(padded(R"({"sub":"a"})") + "="), kMalformed},
        RefusalCase{"TooLittlePadding", tokenWithPayload(unpadded(R"({"sub":"abc"})") + "="), kMalformed},
        RefusalCase{"IllFormedUtf8", tokenWithClaims("{\"sub\":\"\xC3\x28\"}"), kMalformed},
        RefusalCase{"ConflictingClaims", tokenWithClaims(R"({"sub":"alice","user_id":"bob"})"),
                    "Access token has conflicting canonical principal claims."},
        RefusalCase{"ClaimsDifferOnlyInSpaces", tokenWithClaims(R"({"sub":"alice","user_id":"alice "})"),
                    "Access token has conflicting canonical principal claims."},
        RefusalCase{"NumericUserIdOnly", tokenWithClaims(R"({"user_id":42})"),
                    "Access token has no canonical principal claim."},
        RefusalCase{"NoClaims", tokenWithClaims("{}"), "Access token has no canonical principal claim."},
        RefusalCase{"BlankClaims", tokenWithClaims(R"({"sub":"","user_id":" "})"),
                    "Access token has no canonical principal claim."},
        RefusalCase{"NullAndObjectClaims", tokenWithClaims(R"({"sub":null,"user_id":{"id":"a"}})"),
                    "Access token has no canonical principal claim."}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qv
