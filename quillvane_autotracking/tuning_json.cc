#include "quillvane_autotracking/tuning_json.h"

#include <limits>

namespace qv::autotracking {

std::optional<std::int64_t> jsonInteger(const tracking::Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(kMax)) return kMax;
  return value.get<std::int64_t>();
}

Duration saturatedDuration(std::int64_t count, std::int64_t microsPerUnit) {
  std::int64_t micros = 0;
  if (__builtin_mul_overflow(count, microsPerUnit, &micros)) {
    micros = count < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return Duration(micros);
}

}  // namespace qv::autotracking
