// What the capture settings page says about the coordinator's state: the
// status values, the reported capture signals, the capture-interruption
// sentence and the screenshot switch's subtitle. Pure functions.
#pragma once

#include <string>

#include "quillvane/services/autotracking/capture/privacy_policy.h"
#include "quillvane/services/autotracking/capture/ui_state.h"

namespace qv::autotracking {

std::string trackingViewLabel(TrackingView view);
std::string lifecycleLabel(AutotrackingLifecycleState lifecycle);
std::string permissionStatusLabel(AutotrackingPermissionState permission);
std::string integrationStatusLabel(AutotrackingIntegrationState integration);
// The set capture signals joined with ", ", or "Not reported".
std::string capabilitySummary(const AutotrackingCapabilitiesState& capabilities);
// "<n> capture interruption(s) recorded. " and whether action is needed.
std::string captureInterruptionSummary(const AutotrackingUiState& state);
std::string screenshotSubtitle(const AutotrackingUiState& state, const AutotrackingPrivacyPolicy& policy);
// "Check again and retry capture" is offered only for switched-on capture
// that is unavailable, degraded or blocked.
bool retryOffered(const AutotrackingUiState& state);

}  // namespace qv::autotracking
