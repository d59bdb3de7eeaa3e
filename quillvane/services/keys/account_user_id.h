// The account user id carried by an access token: the first of the claims
// "sub", "id", "user_id", "uuid" whose text form is not empty. The token's
// signature is not checked; the id only names whose wraps these are.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::keys {

// None for a token that does not decode or names no user; `trace` hears why.
std::optional<std::string> accountUserIdFromAccessToken(std::string_view token,
                                                        const std::function<void(const std::string&)>& trace);

}  // namespace qv::keys
