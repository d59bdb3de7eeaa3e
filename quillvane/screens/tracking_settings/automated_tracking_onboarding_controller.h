// AutomatedTrackingOnboardingController: the state of one guided set-up of
// automated capture (capture, privacy choices, readiness) for the profile
// attached when it started. It runs one action at a time, refuses to act
// once the attached profile has changed (closing itself with a message),
// and keeps its progress in the global progress store, but only while the
// started profile is still attached. An action's failure never escapes: it
// becomes the failure message. Every visible change notifies listeners.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/notifier.h"
#include "base/async/task.h"
#include "quillvane/screens/tracking_settings/automated_tracking_onboarding_progress.h"
#include "quillvane/screens/tracking_settings/automated_tracking_onboarding_runtime.h"
#include "quillvane/screens/tracking_settings/desktop_automated_tracking_readiness_probe.h"

namespace qv::autotracking {

class AutomatedTrackingOnboardingController : public ChangeNotifier {
 public:
  static constexpr char kProfileChangedMessage[] = "The active profile changed. Reopen setup for the current profile.";
  static constexpr char kActionFailedMessage[] =
      "The action failed; no readiness was assumed. Try again or return later.";
  static constexpr char kPrerequisitesMessage[] = "Required prerequisites are not ready. Check again or return later.";

  AutomatedTrackingOnboardingController(std::shared_ptr<AutomatedTrackingReadinessProbe> probe,
                                        std::shared_ptr<AutomatedTrackingOnboardingRuntime> runtime,
                                        std::shared_ptr<AutomatedTrackingOnboardingStore> store, bool startCompact);
  ~AutomatedTrackingOnboardingController() override;

  // Whether the set-up should be shown.
  Task<bool> start(bool replay = false);

  Task<void> next();
  Task<void> back();
  Task<void> skip();
  Task<void> complete();
  Task<void> retry();
  Task<void> requestBasePermission();
  Task<void> requestScreenshotPermission();
  Task<void> setScreenshotConsent(bool value);
  Task<void> enableOptionalUrlTracking();
  Task<void> refreshAfterAppResume();
  Task<void> refreshReadiness(bool notify = true);

  const AutomatedTrackingOnboardingProgress& progress() const { return progress_; }
  const std::optional<QuillvaneAutotrackingReadinessEvidence>& readiness() const { return readiness_; }
  const std::optional<std::string>& message() const { return message_; }
  bool active() const { return active_; }
  bool working() const { return working_; }
  AutomatedTrackingOnboardingRuntime& runtime() { return *runtime_; }

  bool captureEnabled() const { return runtime_->state().explicitlyEnabled; }
  bool canComplete() const;
  AutotrackingScreenshotAvailability screenshotAvailability() const {
    return runtime_->state().capabilities.screenshotAvailability;
  }
  bool screenshotConsent() const { return runtime_->privacyPolicy().captureScreenshots; }
  bool screenshotPermissionRequired() const {
    return screenshotConsent() && screenshotAvailability() == AutotrackingScreenshotAvailability::permissionRequired;
  }

 private:
  using Action = std::function<Task<void>()>;

  // The guard of every action; closes the set-up when the profile changed.
  bool admits();
  bool profileStillActive() const;
  // Runs the action under the working flag; its failure becomes the message.
  Task<void> run(Action action);
  // Calls the runtime, refreshes the readiness whatever happened, then
  // passes the call's failure on.
  Task<void> callThenRefresh(std::function<Task<void>()> call);
  Task<void> persist();
  Task<void> nextCompact();

  std::shared_ptr<AutomatedTrackingReadinessProbe> probe_;
  std::shared_ptr<AutomatedTrackingOnboardingRuntime> runtime_;
  std::shared_ptr<AutomatedTrackingOnboardingStore> store_;
  bool start_compact_;
  AutomatedTrackingOnboardingProgress progress_;
  std::optional<QuillvaneAutotrackingReadinessEvidence> readiness_;
  std::optional<std::string> message_;
  std::optional<std::string> started_profile_id_;
  bool active_ = false;
  bool working_ = false;
  // Waits that outlive the controller return without touching it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv::autotracking
