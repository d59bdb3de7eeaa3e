// What the live capture status line and the timeline's now line show for
// one published autotracking state: one pure function, so both agree.
#pragma once

#include <string>

#include "base/time/instant.h"
#include "quillvane/services/autotracking/capture/ui_state.h"

namespace qv {

struct LiveCapturePresentation {
  std::string label;
  // Capture observes a public application now.
  bool isObserving = false;
  // Something keeps capture from working; the settings need a look.
  bool needsAttention = false;

  // A health observation older than 20 s, or more than 5 s ahead (a clock
  // step), no longer counts as live.
  static LiveCapturePresentation fromState(const autotracking::AutotrackingUiState& state, Instant now);

  bool operator==(const LiveCapturePresentation&) const = default;
};

}  // namespace qv
