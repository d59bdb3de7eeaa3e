#include "quillvane/config/profile_id.h"

#include <cstddef>

#include "quillvane/config/app_config_errors.h"

namespace qv {

namespace {

constexpr std::string_view kPrefix = "p_";
// 8-4-4-4-12 lower-case hexadecimal digits.
constexpr std::size_t kUuidLength = 36;

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool isLowerCaseUuidV4(std::string_view uuid) {
  if (uuid.size() != kUuidLength) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? uuid[i] != '-' : !isLowerHexDigit(uuid[i])) return false;
  }
  const char variant = uuid[19];
  return uuid[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

}  // namespace

bool isValidProfileId(std::string_view id) {
  return id.starts_with(kPrefix) && isLowerCaseUuidV4(id.substr(kPrefix.size()));
}

void requireValidProfileId(std::string_view id) {
  if (!isValidProfileId(id)) throw InvalidProfileIdError();
}

}  // namespace qv
