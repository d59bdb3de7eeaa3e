// The live capture wording for each published state, with the freshness
// bounds of the last health observation.
#include "quillvane/screens/tracker/live_capture_presentation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qv::test {
namespace {

using autotracking::AutotrackingIntegrationState;
using autotracking::AutotrackingLifecycleState;
using autotracking::AutotrackingPermissionState;
using autotracking::AutotrackingUiState;

const Instant kNow = Instant::fromSeconds(1'765'880'400);

AutotrackingUiState runningFresh() {
  AutotrackingUiState state;
  state.explicitlyEnabled = true;
  state.lifecycle = AutotrackingLifecycleState::running;
  state.permission = AutotrackingPermissionState::notRequired;
  state.healthObservedAt = kNow;
  return state;
}

tracking::CaptureLiveActivity activity(std::function<void(tracking::CaptureLiveActivity&)> edit) {
  tracking::CaptureLiveActivity live;
  live.observedAt = kNow;
  edit(live);
  return live;
}

TEST(LiveCapturePresentation, EachStateHasItsWording) {
  struct Case {
    std::string name;
    std::function<void(AutotrackingUiState&)> edit;
    LiveCapturePresentation expected;
  };
  const LiveCapturePresentation attention{"Tracking needs attention", false, true};
  const LiveCapturePresentation waiting{"Waiting for tracker\u2026", false, true};
  std::vector<Case> cases = {
      {"off whatever the lifecycle", [](auto& s) { s.explicitlyEnabled = false; },
       {"Automatic tracking off", false, false}},
      {"off while starting",
       [](auto& s) {
         s.explicitlyEnabled = false;
         s.lifecycle = AutotrackingLifecycleState::starting;
       },
       {"Automatic tracking off", false, false}},
      {"starting", [](auto& s) { s.lifecycle = AutotrackingLifecycleState::starting; },
       {"Connecting to tracker\u2026", false, false}},
      {"degraded", [](auto& s) { s.lifecycle = AutotrackingLifecycleState::degraded; }, attention},
      {"blocked", [](auto& s) { s.lifecycle = AutotrackingLifecycleState::blocked; }, attention},
      {"stopping", [](auto& s) { s.lifecycle = AutotrackingLifecycleState::stopping; }, attention},
      {"unavailable", [](auto& s) { s.lifecycle = AutotrackingLifecycleState::unavailable; }, attention},
      {"disabled while on", [](auto& s) { s.lifecycle = AutotrackingLifecycleState::disabled; }, attention},
      {"permission denied", [](auto& s) { s.permission = AutotrackingPermissionState::denied; }, attention},
      {"integration missing", [](auto& s) { s.integration = AutotrackingIntegrationState::missing; }, attention},
      {"integration healthy", [](auto& s) { s.integration = AutotrackingIntegrationState::healthy; },
       {"Tracking", true, false}},
      {"no observation", [](auto& s) { s.healthObservedAt.reset(); }, waiting},
      {"21 s old", [](auto& s) { s.healthObservedAt = kNow - std::chrono::seconds(21); }, waiting},
      {"6 s ahead", [](auto& s) { s.healthObservedAt = kNow + std::chrono::seconds(6); }, waiting},
      {"exactly 20 s old is fresh", [](auto& s) { s.healthObservedAt = kNow - std::chrono::seconds(20); },
       {"Tracking", true, false}},
      {"exactly 5 s ahead is fresh", [](auto& s) { s.healthObservedAt = kNow + std::chrono::seconds(5); },
       {"Tracking", true, false}},
      {"locked over idle",
       [](auto& s) {
         s.liveActivity = activity([](auto& l) {
           l.isIdle = true;
           l.isLocked = true;
         });
       },
       {"Screen locked", false, false}},
      {"paused over both",
       [](auto& s) {
         s.liveActivity = activity([](auto& l) {
           l.isIdle = true;
           l.isLocked = true;
           l.isPaused = true;
         });
       },
       {"Tracking paused", false, false}},
      {"idle", [](auto& s) { s.liveActivity = activity([](auto& l) { l.isIdle = true; }); }, {"Idle", false, false}},
      {"private", [](auto& s) { s.liveActivity = activity([](auto& l) { l.isPrivate = true; }); },
       {"Private activity", false, false}},
      {"an application", [](auto& s) { s.liveActivity = activity([](auto& l) { l.appLabel = "Terminal"; }); },
       {"Tracking \u00b7 Terminal", true, false}},
      {"an activity without a label", [](auto& s) { s.liveActivity = activity([](auto&) {}); },
       {"Tracking", true, false}},
  };
  for (const Case& c : cases) {
    AutotrackingUiState state = runningFresh();
    c.edit(state);
    EXPECT_EQ(LiveCapturePresentation::fromState(state, kNow), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qv::test
