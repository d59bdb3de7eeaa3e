#include "quillvane/services/profile/secure_storage_key_error.h"

#include <utility>

namespace qv {

SecureStorageKeyError::SecureStorageKeyError(std::string message, std::string key)
    : std::invalid_argument("Invalid argument (key): " + message + ": " + key),
      name_("key"),
      message_(std::move(message)),
      invalid_value_(std::move(key)) {}

}  // namespace qv
