// The three review presets' tunings, read from the "autotracking" object of
// the configuration assets or taken from the built-in defaults. The presets
// share the base fields (inferred foreground, tracker gap, capture and
// retention) and differ only in the nine review preset fields. All three
// always exist.
#pragma once

#include <array>

#include "quillvane_autotracking/quillvane_autotracking_tuning.h"

namespace qv::autotracking {

class QuillvaneAutotrackingPresetConfiguration {
 public:
  // The base tuning's keys beside "reviewPresets", an object with exactly
  // the three presets, each with exactly the nine review preset keys.
  // FormatError for a malformed document; the tuning's own ArgumentError or
  // RangeError for values it refuses.
  static QuillvaneAutotrackingPresetConfiguration fromJson(const Json& map);
  // Built once, on first use.
  static const QuillvaneAutotrackingPresetConfiguration& defaults();

  const QuillvaneAutotrackingTuning& tuningFor(QuillvaneAutotrackingReviewPresetId preset) const;

 private:
  explicit QuillvaneAutotrackingPresetConfiguration(std::array<QuillvaneAutotrackingTuning, 3> tunings)
      : tunings_(std::move(tunings)) {}

  std::array<QuillvaneAutotrackingTuning, 3> tunings_;  // in preset order
};

}  // namespace qv::autotracking
