// Test-only: the stored users the sync tests seed their entry databases with.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "quillvane_schema/tables/users.h"

namespace qv::test {

inline schema::UserEntity storedUser(const std::string& id, std::optional<std::string> canonical,
                                     schema::UserType type = schema::UserType::system) {
  schema::UserEntity user;
  user.id = id;
  user.email = id + "@example.com";
  user.type = type;
  user.authoritativeCanonicalId = std::move(canonical);
  return user;
}

}  // namespace qv::test
