#include "quillvane/services/profile/bootstrap/profile_identity_resolver.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "quillvane/services/profile/registry/profile_argument_error.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/errors.h"

namespace qv {
namespace {

// The one reader of token claims, shared with the start-up expiry check, so a
// token is readable to both or to neither.
std::optional<std::string> decodeBase64Url(std::string_view text) {
  try {
    const crypto::Bytes bytes = crypto::base64UrlDecode(text);
    return std::string(bytes.begin(), bytes.end());
  } catch (const crypto::FormatError&) {
    return std::nullopt;
  }
}

std::vector<std::string_view> splitAtDots(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

nlohmann::json decodeClaims(const std::string& token) {
  const std::vector<std::string_view> parts = splitAtDots(token);
  if (parts.size() != 3) throw FormatError(kAccessTokenMalformedMessage);
  std::optional<std::string> payload = decodeBase64Url(parts[1]);
  if (!payload) throw FormatError(kAccessTokenMalformedMessage);
  // Strings with ill-formed UTF-8 are refused by the parser.
  nlohmann::json claims = nlohmann::json::parse(*payload, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) throw FormatError(kAccessTokenMalformedMessage);
  return claims;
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
