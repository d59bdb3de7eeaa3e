// The claims of a JWT's payload, read without any signature check: the
// server checks tokens on every call; the client only reads expiry and
// principal from its own tokens.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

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
};

}  // namespace qv
