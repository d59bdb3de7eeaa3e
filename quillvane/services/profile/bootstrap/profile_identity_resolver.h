// Reads the account's canonical principal id out of an access token's claims.
// The token's signature is not checked here: the server checks it on every
// call, and this only picks which local profile the tokens belong to.
#pragma once

#include <string>

namespace qv {

inline constexpr char kAccessTokenRequiredMessage[] = "Authenticated access token is required.";
inline constexpr char kAccessTokenMalformedMessage[] = "Authenticated access token is malformed.";
inline constexpr char kConflictingPrincipalClaimsMessage[] = "Access token has conflicting canonical principal claims.";
inline constexpr char kNoPrincipalClaimMessage[] = "Access token has no canonical principal claim.";

class ProfileIdentityResolver {
 public:
  // The "sub" claim, else the "user_id" claim, as stored (untrimmed); a claim
  // counts only as text that is not blank. Throws FormatError with one of
  // the messages above.
  std::string resolveCanonicalPrincipalId(const std::string& accessToken) const;
};

}  // namespace qv
