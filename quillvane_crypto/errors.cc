#include "quillvane_crypto/errors.h"

#include <utility>

namespace qv::crypto {

ArgumentError::ArgumentError(const std::string& message) : std::invalid_argument(message), message_(message) {}

ArgumentError::ArgumentError(std::string name, std::string message, std::string invalidValue)
    : std::invalid_argument("Invalid argument (" + name + "): " + message + ": " + invalidValue),
      name_(std::move(name)),
      message_(std::move(message)),
      invalid_value_(std::move(invalidValue)) {}

ArgumentError::ArgumentError(std::string name, std::string message, std::int64_t invalidValue)
    : ArgumentError(std::move(name), std::move(message), std::to_string(invalidValue)) {}

}  // namespace qv::crypto
