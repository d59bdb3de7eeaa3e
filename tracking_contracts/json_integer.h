// Integers read from JSON written by other programs: a peer may write 3 as
// 3.0, and such a number is the integer 3; a fraction, a number outside the
// signed 64-bit range or a value of another type is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tracking_contracts/json_reading.h"

namespace qv::tracking {

// Absent (JSON null) stays absent; otherwise the integer, or FormatError
// "lifecycleOrder must be an integer JSON number.".
std::optional<std::int64_t> decodeOptionalJsonInteger(const Json& value);

// The same rule for any member: FormatError "<key> must be an integer JSON
// number." when the value is not such an integer.
std::optional<std::int64_t> decodeOptionalJsonInteger(const Json& value, std::string_view key);
std::optional<std::int64_t> optionalJsonIntegerMember(const Json& object, std::string_view key);
std::int64_t requireJsonIntegerMember(const Json& object, std::string_view key);

}  // namespace qv::tracking
