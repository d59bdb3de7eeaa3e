#include "quillvane/services/profile/bootstrap/profile_identity_resolver.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "quillvane/services/profile/registry/profile_argument_error.h"
#include "quillvane/startup/error_kinds.h"

namespace qv {
namespace {

int base64UrlDigit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Base64url; "=" padding may be left out, but when present it must fill the
// last quantum exactly.
std::optional<std::string> decodeBase64Url(std::string_view text) {
  if (!text.empty() && text.back() == '=') {
    if (text.size() % 4 != 0) return std::nullopt;
    text.remove_suffix(text.ends_with("==") ? 2 : 1);
  }
  if (text.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int digit = base64UrlDigit(c);
    if (digit < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(digit);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return bytes;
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
