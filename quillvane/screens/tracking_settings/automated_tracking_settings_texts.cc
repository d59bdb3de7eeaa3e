#include "quillvane/screens/tracking_settings/automated_tracking_settings_texts.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qv::autotracking {

using Lifecycle = AutotrackingLifecycleState;

std::string trackingViewLabel(TrackingView view) { return view == TrackingView::timeline ? "Timeline" : "List"; }

std::string lifecycleLabel(Lifecycle lifecycle) {
  switch (lifecycle) {
    case Lifecycle::unavailable:
      return "Unavailable";
    case Lifecycle::disabled:
      return "Off";
    case Lifecycle::starting:
      return "Starting";
    case Lifecycle::running:
      return "Running";
    case Lifecycle::degraded:
      return "Needs attention";
    case Lifecycle::blocked:
      return "Blocked";
    case Lifecycle::stopping:
      break;
  }
  return "Stopping";
}

std::string permissionStatusLabel(AutotrackingPermissionState permission) {
  switch (permission) {
    case AutotrackingPermissionState::notRequired:
      return "No desktop permission prompt";
    case AutotrackingPermissionState::required:
      return "Permission required";
    case AutotrackingPermissionState::granted:
      return "Granted";
    case AutotrackingPermissionState::denied:
      return "Denied in system settings";
    case AutotrackingPermissionState::unknown:
      break;
  }
  return "Not checked while off";
}

std::string integrationStatusLabel(AutotrackingIntegrationState integration) {
  switch (integration) {
    case AutotrackingIntegrationState::notRequired:
      return "Built in";
    case AutotrackingIntegrationState::missing:
      return "Not installed";
    case AutotrackingIntegrationState::activationFailed:
      return "Activation failed";
    case AutotrackingIntegrationState::incompatible:
      return "Incompatible version";
    case AutotrackingIntegrationState::degraded:
      return "Degraded";
    case AutotrackingIntegrationState::healthy:
      return "Ready";
    case AutotrackingIntegrationState::unsupported:
      break;
  }
  return "Unsupported desktop";
}

std::string capabilitySummary(const AutotrackingCapabilitiesState& capabilities) {
  const std::pair<bool, const char*> signals[] = {
      {capabilities.supportsFocusTracking, "app focus"},
      {capabilities.supportsWindowTitleTracking, "window titles"},
      {capabilities.supportsIdleTracking, "idle state"},
      {capabilities.supportsLockTracking, "screen lock"},
      {capabilities.supportsWorkspaceTracking, "workspace"},
      {capabilities.supportsActiveWindowScreenshot, "active-window screenshots"},
  };
  std::string summary;
  for (const auto& [set, label] : signals) {
    if (!set) continue;
    if (!summary.empty()) summary += ", ";
    summary += label;
  }
  return summary.empty() ? "Not reported" : summary;
}

std::string captureInterruptionSummary(const AutotrackingUiState& state) {
  const std::size_t count = state.captureGaps.size();
  const bool allClosed = std::all_of(state.captureGaps.begin(), state.captureGaps.end(),
                                     [](const AutotrackingCaptureGap& gap) { return gap.endedAt.has_value(); });
  std::string sentence = std::to_string(count) + " capture interruption" + (count == 1 ? "" : "s") + " recorded. ";
  sentence += state.lifecycle == Lifecycle::running && allClosed
                  ? "Capture is running; no action is needed for past interruptions."
                  : "Check Status and any message above for current action.";
  return sentence;
}

std::string screenshotSubtitle(const AutotrackingUiState& state, const AutotrackingPrivacyPolicy& policy) {
  if (!policy.captureScreenshots) return "Off for this profile. Enabling base capture does not enable screenshots.";
  if (!state.explicitlyEnabled) return "Consented for this profile; screenshots start only when capture is enabled.";
  if (state.permission == AutotrackingPermissionState::denied) {
    return "Unavailable: screen capture permission is denied.";
  }
  switch (state.capabilities.screenshotAvailability) {
    case AutotrackingScreenshotAvailability::unknown:
      return "Availability will be checked when automated capture starts.";
    case AutotrackingScreenshotAvailability::available:
      return "Available. Frames stay local to this profile.";
    case AutotrackingScreenshotAvailability::permissionRequired:
      return "Permission required before screenshots can be captured.";
    case AutotrackingScreenshotAvailability::helperUnavailable:
      return "Unavailable: the existing platform integration is not ready.";
    case AutotrackingScreenshotAvailability::unsupported:
      break;
  }
  return "Unsupported on this desktop; no full-screen substitute is used.";
}

bool retryOffered(const AutotrackingUiState& state) {
  return state.explicitlyEnabled && (state.lifecycle == Lifecycle::unavailable ||
                                     state.lifecycle == Lifecycle::degraded || state.lifecycle == Lifecycle::blocked);
}

}  // namespace qv::autotracking
