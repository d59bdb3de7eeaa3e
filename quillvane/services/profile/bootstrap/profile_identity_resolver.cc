#include "quillvane/services/profile/bootstrap/profile_identity_resolver.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "quillvane/services/api/jwt_utils.h"
#include "quillvane/services/profile/registry/profile_argument_error.h"
#include "quillvane/startup/error_kinds.h"

namespace qv {
namespace {

// The backend client's reader of token claims, so a token is readable to
// every part of the application or to none.
nlohmann::json decodeClaims(const std::string& token) {
  try {
    return JwtUtils::claimsOrThrow(token);
  } catch (const FormatError&) {
    throw FormatError(kAccessTokenMalformedMessage);
  }
}

std::optional<std::string> textClaim(const nlohmann::json& claims, const char* name) {
  auto found = claims.find(name);
  if (found == claims.end() || !found->is_string()) return std::nullopt;
  const std::string& value = found->get_ref<const std::string&>();
  if (isBlank(value)) return std::nullopt;
  return value;
}

}  // namespace

std::string ProfileIdentityResolver::resolveCanonicalPrincipalId(const std::string& accessToken) const {
  if (isBlank(accessToken)) throw FormatError(kAccessTokenRequiredMessage);
  const nlohmann::json claims = decodeClaims(accessToken);
  std::optional<std::string> sub = textClaim(claims, "sub");
  std::optional<std::string> user = textClaim(claims, "user_id");
  if (sub && user && *sub != *user) throw FormatError(kConflictingPrincipalClaimsMessage);
  if (sub) return *sub;
  if (user) return *user;
  throw FormatError(kNoPrincipalClaimMessage);
}

}  // namespace qv
