#include "tracking_pipeline/projection/projection_text.h"

#include <algorithm>

#include "base/text/utf16_order.h"
#include "tracking_contracts/white_space.h"

namespace qv::tracking {

std::vector<std::string> sortedTexts(const TextSet& set) {
  std::vector<std::string> sorted(set.begin(), set.end());
  std::sort(sorted.begin(), sorted.end(), Utf16Less());
  return sorted;
}

std::optional<std::string> trimmedPresent(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trimWhiteSpace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Json textOrNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace qv::tracking
