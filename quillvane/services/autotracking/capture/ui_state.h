// AutotrackingUiState: the one published picture of automatic tracking for
// the attached profile that every screen reads. Immutable once published:
// each change is a new value.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/time/instant.h"
#include "tracking_contracts/capture_live_activity.h"
#include "quillvane/services/autotracking/capture/tracking_view.h"

namespace qv::autotracking {

enum class AutotrackingLifecycleState { unavailable, disabled, starting, running, degraded, blocked, stopping };
enum class AutotrackingPermissionState { notRequired, required, granted, denied, unknown };
enum class AutotrackingIntegrationState {
  notRequired,
  missing,
  activationFailed,
  incompatible,
  degraded,
  healthy,
  unsupported,
};
enum class AutotrackingScreenshotAvailability { unknown, available, permissionRequired, helperUnavailable, unsupported };
enum class AutotrackingCaptureGapReason {
  profileChanged,
  localDataReset,
  failedPreflight,
  initializationFailed,
  livenessLost,
};

// A period when capture that the user had switched on did not run.
struct AutotrackingCaptureGap {
  Instant startedAt;
  std::optional<Instant> endedAt;  // absent while the gap is open
  AutotrackingCaptureGapReason reason = AutotrackingCaptureGapReason::profileChanged;

  bool operator==(const AutotrackingCaptureGap&) const = default;
};

constexpr bool isReady(AutotrackingPermissionState permission) {
  return permission == AutotrackingPermissionState::granted || permission == AutotrackingPermissionState::notRequired;
}

// What the running capture host can observe; all false while none runs.
struct AutotrackingCapabilitiesState {
  bool supportsFocusTracking = false;
  bool supportsWindowTitleTracking = false;
  bool supportsIdleTracking = false;
  bool supportsLockTracking = false;
  bool supportsWorkspaceTracking = false;
  bool supportsUrlTracking = false;
  bool supportsActiveWindowScreenshot = false;
  std::optional<int> protocolVersion;
  std::optional<std::string> hostIntegrationVersion;
  AutotrackingScreenshotAvailability screenshotAvailability = AutotrackingScreenshotAvailability::unknown;

  friend bool operator==(const AutotrackingCapabilitiesState&, const AutotrackingCapabilitiesState&) = default;
};

struct AutotrackingUiState {
  AutotrackingLifecycleState lifecycle = AutotrackingLifecycleState::unavailable;
  bool explicitlyEnabled = false;
  TrackingView view = TrackingView::list;
  std::optional<std::string> profileId;
  std::optional<std::filesystem::path> storageRoot;
  AutotrackingCapabilitiesState capabilities;
  AutotrackingPermissionState permission = AutotrackingPermissionState::unknown;
  AutotrackingIntegrationState integration = AutotrackingIntegrationState::notRequired;
  std::optional<std::string> message;
  // The profile's recorded gaps, oldest first.
  std::vector<AutotrackingCaptureGap> captureGaps;
  // Of the last healthy probe that carried one.
  std::optional<Instant> healthObservedAt;
  std::optional<tracking::CaptureLiveActivity> liveActivity;

  // No profile attached: unavailable with "No active local profile.".
  static AutotrackingUiState noProfile(TrackingView view = TrackingView::list) {
    AutotrackingUiState state;
    state.view = view;
    state.message = "No active local profile.";
    return state;
  }

  friend bool operator==(const AutotrackingUiState&, const AutotrackingUiState&) = default;
};

}  // namespace qv::autotracking
