#include "tracking_contracts/json_integer.h"

#include <cmath>
#include <string>

namespace qv::tracking {

std::optional<std::int64_t> decodeOptionalJsonInteger(const Json& value) {
  return decodeOptionalJsonInteger(value, "lifecycleOrder");
}

std::optional<std::int64_t> decodeOptionalJsonInteger(const Json& value, std::string_view key) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_unsigned()) {
    std::uint64_t number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(number);
  } else if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    double number = value.get<double>();
    // [-2^63, 2^63): both bounds are exact doubles.
    if (std::isfinite(number) && number == std::trunc(number) && number >= -9223372036854775808.0 &&
        number < 9223372036854775808.0) {
      return static_cast<std::int64_t>(number);
    }
  }
  throw FormatError(std::string(key) + " must be an integer JSON number.");
}

std::optional<std::int64_t> optionalJsonIntegerMember(const Json& object, std::string_view key) {
  const Json* value = presentMember(object, key);
  if (value == nullptr) return std::nullopt;
  return decodeOptionalJsonInteger(*value, key);
}

std::int64_t requireJsonIntegerMember(const Json& object, std::string_view key) {
  std::optional<std::int64_t> value = optionalJsonIntegerMember(object, key);
  if (!value) throw TypeError(std::string(key) + " must be an integer");
  return *value;
}

}  // namespace qv::tracking
