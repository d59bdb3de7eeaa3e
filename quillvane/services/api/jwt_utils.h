// The claims of a JWT's payload, read without any signature check: the
// server checks tokens on every call; the client only reads expiry and
// principal from its own tokens. Every reader of a token's claims or expiry
// goes through here, so a token is readable to all of them or to none.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "base/time/instant.h"

namespace qv {

class AppLogger;

class JwtUtils {
 public:
  // Exactly three "."-separated parts whose middle one is base64url (padding
  // optional) of a UTF-8 JSON object; anything else logs "Error decoding JWT
  // token" at error level (to `log`, else the session's logger) and gives an
  // empty object. Never throws.
  static nlohmann::json decodeToken(std::string_view token, AppLogger* log = nullptr);

  // The payload part as a JSON object; throws FormatError (without quoting
  // the token) when the token is not of that shape.
  static nlohmann::json claimsOrThrow(std::string_view token);

  // The instant named by "exp": an integer count of seconds since the epoch
  // (a fraction or a text is no expiry, nor a count an Instant cannot hold).
  // Throws FormatError when the token has none.
  static Instant expiryOrThrow(std::string_view token);
  // The same, none for a token without a readable expiry.
  static std::optional<Instant> expiryOf(std::string_view token);
};

}  // namespace qv
