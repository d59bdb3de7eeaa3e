#include "quillvane/services/keys/account_user_id.h"

#include <nlohmann/json.hpp>

#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/key_manager_text.h"
#include "quillvane/services/api/jwt_utils.h"

namespace qv::keys {
namespace {

std::optional<nlohmann::ordered_json> claimsOf(std::string_view token) {
  try {
    return nlohmann::ordered_json(JwtUtils::claimsOrThrow(token));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> accountUserIdFromAccessToken(std::string_view token,
                                                        const std::function<void(const std::string&)>& trace) {
  const std::optional<nlohmann::ordered_json> claims = claimsOf(token);
  if (!claims) {
    trace("Cannot decode the stored access token; no account user id.");
    return std::nullopt;
  }
  for (const char* claim : {"sub", "id", "user_id", "uuid"}) {
    std::optional<std::string> value = memberText(*claims, claim);
    if (nonEmpty(value)) return value;
  }
  trace("No valid user id found in the stored access token.");
  return std::nullopt;
}

Task<std::optional<std::string>> EpochKeyManager::defaultUserIdResolver() {
  const std::optional<std::string> token = co_await documents_.readText("access_token");
  if (!token) co_return std::nullopt;
  co_return accountUserIdFromAccessToken(*token, [this](const std::string& line) { trace(line); });
}

}  // namespace qv::keys
