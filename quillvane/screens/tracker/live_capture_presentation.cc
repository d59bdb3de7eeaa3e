#include "quillvane/screens/tracker/live_capture_presentation.h"

#include <chrono>

namespace qv {

using autotracking::AutotrackingIntegrationState;
using autotracking::AutotrackingLifecycleState;
using autotracking::AutotrackingPermissionState;

LiveCapturePresentation LiveCapturePresentation::fromState(const autotracking::AutotrackingUiState& state,
                                                           Instant now) {
  if (!state.explicitlyEnabled) return {"Automatic tracking off", false, false};
  if (state.lifecycle == AutotrackingLifecycleState::starting) return {"Connecting to tracker\u2026", false, false};
  const LiveCapturePresentation attention{"Tracking needs attention", false, true};
  if (state.lifecycle != AutotrackingLifecycleState::running) return attention;
  if (state.permission == AutotrackingPermissionState::denied ||
      state.permission == AutotrackingPermissionState::required) {
    return attention;
  }
  if (state.integration != AutotrackingIntegrationState::healthy &&
      state.integration != AutotrackingIntegrationState::notRequired) {
    return attention;
  }
  if (!state.healthObservedAt || *state.healthObservedAt < now - std::chrono::seconds(20) ||
      *state.healthObservedAt > now + std::chrono::seconds(5)) {
    return {"Waiting for tracker\u2026", false, true};
  }
  if (const auto& live = state.liveActivity) {
    if (live->isPaused) return {"Tracking paused", false, false};
    if (live->isLocked) return {"Screen locked", false, false};
    if (live->isIdle) return {"Idle", false, false};
    if (live->isPrivate) return {"Private activity", false, false};
    if (live->appLabel) return {"Tracking \u00b7 " + *live->appLabel, true, false};
  }
  return {"Tracking", true, false};
}

}  // namespace qv
