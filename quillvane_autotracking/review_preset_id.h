// The three review presets a profile chooses between. The wire id (the
// preset's name) is what JSON, configuration and preferences hold.
// Header-only, so the application's preference code needs no engine link.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace qv::autotracking {

enum class QuillvaneAutotrackingReviewPresetId { precise, balanced, flow };

inline constexpr std::array<QuillvaneAutotrackingReviewPresetId, 3> kReviewPresetIds = {
    QuillvaneAutotrackingReviewPresetId::precise, QuillvaneAutotrackingReviewPresetId::balanced,
    QuillvaneAutotrackingReviewPresetId::flow};

constexpr std::string_view wireIdOf(QuillvaneAutotrackingReviewPresetId preset) {
  switch (preset) {
    case QuillvaneAutotrackingReviewPresetId::precise:
      return "precise";
    case QuillvaneAutotrackingReviewPresetId::balanced:
      return "balanced";
    case QuillvaneAutotrackingReviewPresetId::flow:
      return "flow";
  }
  return "balanced";
}

// The preset with this wire id, or nothing; the throwing parse of JSON
// values is parseReviewPresetId (quillvane_autotracking_tuning.h).
constexpr std::optional<QuillvaneAutotrackingReviewPresetId> reviewPresetWithWireId(std::string_view wireId) {
  for (QuillvaneAutotrackingReviewPresetId preset : kReviewPresetIds) {
    if (wireIdOf(preset) == wireId) return preset;
  }
  return std::nullopt;
}

}  // namespace qv::autotracking
