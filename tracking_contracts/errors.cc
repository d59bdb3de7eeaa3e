#include "tracking_contracts/errors.h"

#include <utility>

namespace qv::tracking {

ArgumentError::ArgumentError(const std::string& message) : std::invalid_argument(message), message_(message) {}

ArgumentError::ArgumentError(std::string name, std::string message, std::string invalidValue)
    : std::invalid_argument("Invalid argument (" + name + "): " + message + ": " + invalidValue),
      name_(std::move(name)),
      message_(std::move(message)),
      invalid_value_(std::move(invalidValue)) {}

}  // namespace qv::tracking
