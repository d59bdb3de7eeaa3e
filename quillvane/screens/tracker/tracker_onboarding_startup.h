// The walkthrough's two small companions on the tracker page and its
// start-up sequence.
//
// TrackerOnboardingSettingsGate remembers that a view walkthrough waits for
// the settings sheet to close. TrackerOnboardingStartup watches the
// coordinator's state until the attached profile's runtime is known, then
// runs its callback once for that target; it runs again only when the
// target changed while the callback ran. A failure of the callback goes to
// the error handler after the watcher has settled; once disposed, nothing
// more runs and a late failure is dropped.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "base/async/notifier.h"
#include "base/async/task.h"
#include "quillvane/screens/tracker/tracker_onboarding.h"

namespace qv {

class TrackerOnboardingSettingsGate {
 public:
  void request() { pending_ = true; }
  // False while nothing is pending or the sheet is open; else takes it.
  bool takeIfReady(bool sheetOpen);
  bool pending() const { return pending_; }

 private:
  bool pending_ = false;
};

using AutotrackingUiStateNotifier = ValueNotifier<std::shared_ptr<const autotracking::AutotrackingUiState>>;

// The target of a state: none without a profile id or a storage root.
std::optional<TrackerOnboardingTarget> trackerOnboardingTargetOf(const autotracking::AutotrackingUiState* state);

class TrackerOnboardingStartup {
 public:
  using Callback = std::function<Task<void>(TrackerOnboardingTarget)>;
  using ErrorHandler = std::function<void(std::exception_ptr)>;

  TrackerOnboardingStartup(AutotrackingUiStateNotifier& state, Callback callback, ErrorHandler onError = {});
  ~TrackerOnboardingStartup();
  TrackerOnboardingStartup(const TrackerOnboardingStartup&) = delete;
  TrackerOnboardingStartup& operator=(const TrackerOnboardingStartup&) = delete;

  void start();
  void dispose();

  bool listening() const;
  bool evaluating() const;
  bool disposed() const;

 private:
  struct Watch;
  std::shared_ptr<Watch> watch_;
};

// Offers the capture set-up, then, while the target is still the current
// one, starts whatever part of the walkthrough is due for it.
Task<void> runTrackerOnboardingSequence(std::function<Task<void>()> offerSetUp,
                                        std::function<bool(const TrackerOnboardingTarget&)> targetStillActive,
                                        std::function<Task<void>(TrackerOnboardingTarget)> startWalkthrough,
                                        TrackerOnboardingTarget target);

}  // namespace qv
