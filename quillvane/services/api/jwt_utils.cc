#include "quillvane/services/api/jwt_utils.h"

#include <glib.h>

#include <cstdint>
#include <limits>

#include "quillvane/startup/error_kinds.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/base64url.h"

namespace qv {

nlohmann::json JwtUtils::claimsOrThrow(std::string_view token) {
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    throw FormatError("The token does not have three parts.");
  }
  std::string payload;
  try {
    const auto bytes = crypto::base64UrlDecode(token.substr(first + 1, second - first - 1));
    payload.assign(bytes.begin(), bytes.end());
  } catch (...) {
    throw FormatError("The token's payload is not base64url.");
  }
  if (!g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr)) {
    throw FormatError("The token's payload is not UTF-8.");
  }
  auto claims = nlohmann::json::parse(payload, nullptr, false);
  if (!claims.is_object()) throw FormatError("The token's payload is not a JSON object.");
  return claims;
}

Instant JwtUtils::expiryOrThrow(std::string_view token) {
  const nlohmann::json claims = claimsOrThrow(token);
  const auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number_integer()) throw FormatError("The token has no integer \"exp\".");
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000 / 1000;
  const bool unsignedBeyond = exp->is_number_unsigned() && exp->get<std::uint64_t>() > kMaxSeconds;
  const std::int64_t seconds = unsignedBeyond ? kMaxSeconds + 1 : exp->get<std::int64_t>();
  if (seconds > kMaxSeconds || seconds < -kMaxSeconds) throw FormatError("The token's \"exp\" is out of range.");
  return Instant::fromSeconds(seconds);
}

std::optional<Instant> JwtUtils::expiryOf(std::string_view token) {
  try {
    return expiryOrThrow(token);
  } catch (const FormatError&) {
    return std::nullopt;
  }
}

nlohmann::json JwtUtils::decodeToken(std::string_view token, AppLogger* log) {
  try {
    return claimsOrThrow(token);
  } catch (...) {
    try {
      if (log != nullptr) {
        log->error("Error decoding JWT token");
      } else {
        resolveLoggerOrFallback()->error("Error decoding JWT token");
      }
    } catch (...) {
    }
    return nlohmann::json::object();
  }
}

}  // namespace qv
