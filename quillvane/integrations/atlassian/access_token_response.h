// The tokens of one Jira account as the token-exchange proxy answers them and
// as the account's token entry stores them: compact JSON with "access_token",
// "expires" (whole seconds since the epoch) and "refresh_token", in that order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::jira {

struct AccessTokenResponse {
  std::string accessToken;
  std::string refreshToken;
  std::int64_t expires = 0;

  // Throws std::invalid_argument unless both tokens are texts and "expires"
  // an integer (a fractional number is refused).
  static AccessTokenResponse fromJson(const nlohmann::json& json);
  // Throws std::invalid_argument for text that is not such a document.
  static AccessTokenResponse fromString(std::string_view text);
  nlohmann::ordered_json toJson() const;
  std::string toString() const;
};

// What the log may show of a token: the first 12 characters of the lowercase
// hexadecimal SHA-256 of its UTF-8 bytes.
std::string tokenDigest(std::string_view token);

}  // namespace qv::jira
