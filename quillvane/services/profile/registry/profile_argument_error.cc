#include "quillvane/services/profile/registry/profile_argument_error.h"

#include <algorithm>
#include <cctype>

namespace qv {

bool isBlank(const std::string& value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

void requireNonBlank(const std::string& value, const std::string& name, const std::string& message) {
  if (isBlank(value)) throw ProfileArgumentError(name, message);
}

}  // namespace qv
