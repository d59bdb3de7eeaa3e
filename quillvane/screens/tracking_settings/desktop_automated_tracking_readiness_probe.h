// DesktopAutomatedTrackingReadinessProbe: the readiness evidence the set-up
// shows, put together from the coordinator's published state (read twice:
// before and after the optional web-address status, which may take a
// while), the desktop detected from the environment and that status.
// Never throws for a failing status read: the evidence then has none.
#pragma once

#include <memory>

#include "base/async/task.h"
#include "base/env/environment.h"
#include "quillvane/screens/tracking_settings/automated_tracking_onboarding_runtime.h"
#include "quillvane_autotracking/quillvane_autotracking_platform.h"
#include "quillvane_autotracking/quillvane_autotracking_readiness.h"

namespace qv::autotracking {

class AutomatedTrackingReadinessProbe {
 public:
  virtual ~AutomatedTrackingReadinessProbe() = default;
  virtual Task<QuillvaneAutotrackingReadinessEvidence> probe() = 0;
};

struct AutomatedTrackingHostComponents {
  QuillvaneAutotrackingComponentState hostComponent;
  QuillvaneAutotrackingComponentState desktopIntegration;
  bool operator==(const AutomatedTrackingHostComponents&) const = default;
};

// The host and desktop-integration components for the platform and the
// coordinator's integration state.
AutomatedTrackingHostComponents hostComponentsFor(QuillvaneAutotrackingPlatform platform,
                                                  AutotrackingIntegrationState integration);

class DesktopAutomatedTrackingReadinessProbe final : public AutomatedTrackingReadinessProbe {
 public:
  DesktopAutomatedTrackingReadinessProbe(std::shared_ptr<AutomatedTrackingOnboardingRuntime> runtime,
                                         std::shared_ptr<const Environment> environment)
      : runtime_(std::move(runtime)), environment_(std::move(environment)) {}

  Task<QuillvaneAutotrackingReadinessEvidence> probe() override;

 private:
  std::shared_ptr<AutomatedTrackingOnboardingRuntime> runtime_;
  std::shared_ptr<const Environment> environment_;
};

}  // namespace qv::autotracking
