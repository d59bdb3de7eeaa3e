// Readers the tuning and preset documents share: integers and whole-unit
// durations that saturate instead of wrapping, so an absurd value fails the
// bounds check of the tuning rather than landing inside its range.
#pragma once

#include <cstdint>
#include <optional>

#include "base/time/instant.h"
#include "tracking_contracts/json_reading.h"

namespace qv::autotracking {

// The value when it is a JSON integer (beyond int64 saturated), else nothing.
std::optional<std::int64_t> jsonInteger(const tracking::Json& value);
// `count` units of `microsPerUnit` microseconds, saturated.
Duration saturatedDuration(std::int64_t count, std::int64_t microsPerUnit);

}  // namespace qv::autotracking
