// The review presets a profile can choose; the name is the stored id.
#pragma once

#include <optional>
#include <string_view>

namespace qv::autotracking {

enum class ReviewPresetId { precise, balanced, flow };

constexpr std::string_view nameOf(ReviewPresetId preset) {
  switch (preset) {
    case ReviewPresetId::precise:
      return "precise";
    case ReviewPresetId::balanced:
      return "balanced";
    case ReviewPresetId::flow:
      return "flow";
  }
  return "balanced";
}

constexpr std::optional<ReviewPresetId> reviewPresetNamed(std::string_view name) {
  for (ReviewPresetId preset : {ReviewPresetId::precise, ReviewPresetId::balanced, ReviewPresetId::flow}) {
    if (nameOf(preset) == name) return preset;
  }
  return std::nullopt;
}

}  // namespace qv::autotracking
