// What the capture settings page says for a state: the interruption
// sentence, the screenshot subtitle's precedence, the signals summary and
// when retry is offered.
#include "quillvane/screens/tracking_settings/automated_tracking_settings_texts.h"

#include <gtest/gtest.h>

namespace qv::autotracking {
namespace {

using Lifecycle = AutotrackingLifecycleState;
using Availability = AutotrackingScreenshotAvailability;

AutotrackingCaptureGap gap(bool closed) {
  AutotrackingCaptureGap made;
  made.startedAt = Instant::fromSeconds(1);
  if (closed) made.endedAt = Instant::fromSeconds(2);
  return made;
}

TEST(CaptureInterruptionSummary, CountsGapsAndSaysWhetherActionIsNeeded) {
  struct Row {
    std::vector<AutotrackingCaptureGap> gaps;
    Lifecycle lifecycle;
    const char* sentence;
  };
  const Row rows[] = {
      {{gap(true)}, Lifecycle::running,
       "1 capture interruption recorded. Capture is running; no action is needed for past interruptions."},
      {{gap(true), gap(true)}, Lifecycle::running,
       "2 capture interruptions recorded. Capture is running; no action is needed for past interruptions."},
      {{gap(true), gap(false)}, Lifecycle::running,
       "2 capture interruptions recorded. Check Status and any message above for current action."},
      {{gap(true)}, Lifecycle::blocked,
       "1 capture interruption recorded. Check Status and any message above for current action."},
  };
  for (const Row& row : rows) {
    AutotrackingUiState state;
    state.captureGaps = row.gaps;
    state.lifecycle = row.lifecycle;
    EXPECT_EQ(captureInterruptionSummary(state), row.sentence);
  }
}

TEST(ScreenshotSubtitle, TheFirstThatAppliesWins) {
  struct Row {
    const char* name;
    bool consent;
    bool enabled;
    AutotrackingPermissionState permission;
    Availability availability;
    const char* subtitle;
  };
  using P = AutotrackingPermissionState;
  const Row rows[] = {
      {"no consent beats denied", false, true, P::denied, Availability::available,
       "Off for this profile. Enabling base capture does not enable screenshots."},
      {"capture off beats denied", true, false, P::denied, Availability::available,
       "Consented for this profile; screenshots start only when capture is enabled."},
      {"denied beats availability", true, true, P::denied, Availability::available,
       "Unavailable: screen capture permission is denied."},
      {"unknown", true, true, P::notRequired, Availability::unknown,
       "Availability will be checked when automated capture starts."},
      {"available", true, true, P::granted, Availability::available, "Available. Frames stay local to this profile."},
      {"permission required", true, true, P::required, Availability::permissionRequired,
       "Permission required before screenshots can be captured."},
      {"helper", true, true, P::notRequired, Availability::helperUnavailable,
       "Unavailable: the existing platform integration is not ready."},
      {"unsupported", true, true, P::notRequired, Availability::unsupported,
       "Unsupported on this desktop; no full-screen substitute is used."},
  };
  for (const Row& row : rows) {
    AutotrackingUiState state;
    state.explicitlyEnabled = row.enabled;
    state.permission = row.permission;
    state.capabilities.screenshotAvailability = row.availability;
    AutotrackingPrivacyPolicy policy;
    policy.captureScreenshots = row.consent;
    EXPECT_EQ(screenshotSubtitle(state, policy), row.subtitle) << row.name;
  }
}

TEST(CapabilitySummary, ListsSetSignalsInOrderAndIgnoresUrlAndVersions) {
  AutotrackingCapabilitiesState capabilities;
  capabilities.supportsUrlTracking = true;
  capabilities.protocolVersion = 3;
  EXPECT_EQ(capabilitySummary(capabilities), "Not reported");
  capabilities.supportsActiveWindowScreenshot = true;
  capabilities.supportsFocusTracking = true;
  capabilities.supportsLockTracking = true;
  EXPECT_EQ(capabilitySummary(capabilities), "app focus, screen lock, active-window screenshots");
}

TEST(RetryOffered, OnlyForSwitchedOnCaptureThatIsUnavailableDegradedOrBlocked) {
  for (Lifecycle lifecycle : {Lifecycle::unavailable, Lifecycle::disabled, Lifecycle::starting, Lifecycle::running,
                              Lifecycle::degraded, Lifecycle::blocked, Lifecycle::stopping}) {
    AutotrackingUiState state;
    state.lifecycle = lifecycle;
    EXPECT_FALSE(retryOffered(state)) << "capture off";
    state.explicitlyEnabled = true;
    const bool expected =
        lifecycle == Lifecycle::unavailable || lifecycle == Lifecycle::degraded || lifecycle == Lifecycle::blocked;
    EXPECT_EQ(retryOffered(state), expected) << lifecycleLabel(lifecycle);
  }
}

}  // namespace
}  // namespace qv::autotracking
