#include "quillvane/integrations/atlassian/access_token_response.h"

#include <stdexcept>

#include "base/ids/sha256.h"

namespace qv::jira {

AccessTokenResponse AccessTokenResponse::fromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw std::invalid_argument("A Jira token document must be a JSON object.");
  auto access = json.find("access_token");
  auto refresh = json.find("refresh_token");
  auto expires = json.find("expires");
  if (access == json.end() || !access->is_string()) {
    throw std::invalid_argument("The Jira token document's \"access_token\" must be a string.");
  }
  if (refresh == json.end() || !refresh->is_string()) {
    throw std::invalid_argument("The Jira token document's \"refresh_token\" must be a string.");
  }
  if (expires == json.end() || !expires->is_number_integer()) {
    throw std::invalid_argument("The Jira token document's \"expires\" must be an integer.");
  }
  AccessTokenResponse response;
  response.accessToken = access->get<std::string>();
  response.refreshToken = refresh->get<std::string>();
  response.expires = expires->get<std::int64_t>();
  return response;
}

AccessTokenResponse AccessTokenResponse::fromString(std::string_view text) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error&) {
    throw std::invalid_argument("A Jira token document must be JSON.");
  }
  return fromJson(json);
}

nlohmann::ordered_json AccessTokenResponse::toJson() const {
  nlohmann::ordered_json json;
  json["access_token"] = accessToken;
  json["expires"] = expires;
  json["refresh_token"] = refreshToken;
  return json;
}

std::string AccessTokenResponse::toString() const { return toJson().dump(); }

std::string tokenDigest(std::string_view token) { return sha256Hex(token).substr(0, 12); }

}  // namespace qv::jira
