// AutotrackingProfileRuntimeCoordinator: the process's one owner of automatic
// tracking for the attached local profile. It reads and saves the profile's
// tracking settings and publishes one AutotrackingUiState for the screens.
// Every operation runs as one step of a serial chain, in call order; a failed
// step does not stop later ones.
//
// This build has no capture runtime: switching capture on is kept as the
// user's choice, but the start fails as an unsupported environment, so the
// lifecycle is only ever unavailable or disabled.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/notifier.h"
#include "base/async/serial_gate.h"
#include "base/async/task.h"
#include "quillvane/services/autotracking/autotracking_enablement_store.h"
#include "quillvane/services/autotracking/autotracking_ui_state.h"
#include "quillvane/utils/app_logger.h"

namespace qv::autotracking {

class AutotrackingProfileRuntimeCoordinator {
 public:
  using LoggerProvider = std::function<std::shared_ptr<AppLogger>()>;

  // Reads and starts nothing.
  AutotrackingProfileRuntimeCoordinator(std::shared_ptr<AutotrackingEnablementStore> enablementStore,
                                        std::shared_ptr<AutotrackingReviewPresetStore> reviewPresetStore,
                                        const Clock& clock = SystemClock::instance(),
                                        LoggerProvider logger = resolveLoggerOrFallback);
  AutotrackingProfileRuntimeCoordinator(const AutotrackingProfileRuntimeCoordinator&) = delete;
  AutotrackingProfileRuntimeCoordinator& operator=(const AutotrackingProfileRuntimeCoordinator&) = delete;

  // Every publication is a new object, so listeners hear each one.
  ValueNotifier<std::shared_ptr<const AutotrackingUiState>>& state() { return state_; }
  ValueNotifier<std::shared_ptr<const AutotrackingPrivacyPolicy>>& privacyPolicy() { return privacyPolicy_; }
  ValueNotifier<QuillvaneAutotrackingReviewPresetId>& reviewPresetSelection() { return reviewPresetSelection_; }
  // While capture is switched on: since when.
  std::optional<Instant> automatedControlSince() const;

  // Attaches to the profile whose directory is given (its storage root is
  // "autotracking" inside it). The same id with another directory fails
  // with AutotrackingStateError; the same id and directory changes nothing.
  // A failed preference read leaves the id recorded and the state as it was.
  Task<void> switchProfile(std::string profileId, std::filesystem::path profileDirectory);
  // Forgets the profile and publishes the no-profile state with view list.
  Task<void> detach(AutotrackingCaptureGapReason reason);
  // As detach, at exit, keeping the current view.
  Task<void> shutdownApplication();
  // Saves the choice and starts or stops capture; AutotrackingStateError
  // without a profile or when the choice cannot be saved.
  Task<void> setCaptureEnabled(bool enabled);
  // Saves and publishes the view; AutotrackingStateError without a profile
  // or when it cannot be saved.
  Task<void> setTrackingView(TrackingView view);

 private:
  Task<void> switchProfileUnlocked(std::string profileId, std::filesystem::path profileDirectory);
  Task<void> attachUnlocked(std::string profileId, std::filesystem::path profileDirectory);
  Task<void> restoreAutomatedControlWatermark();
  Task<void> setCaptureEnabledUnlocked(bool enabled);
  Task<void> setTrackingViewUnlocked(TrackingView view);
  Task<void> detachUnlocked(bool keepView);
  void startRuntime();
  bool attached() const { return profileId_.has_value() && storageRoot_.has_value(); }
  AutotrackingUiState attachedState(AutotrackingLifecycleState lifecycle) const;
  void publish(AutotrackingUiState next);
  void log(void (AppLogger::*level)(std::string_view), const std::string& line) const;

  std::shared_ptr<AutotrackingEnablementStore> enablementStore_;
  std::shared_ptr<AutotrackingReviewPresetStore> reviewPresetStore_;
  const Clock& clock_;
  LoggerProvider logger_;
  SerialGate serial_;

  ValueNotifier<std::shared_ptr<const AutotrackingUiState>> state_;
  ValueNotifier<std::shared_ptr<const AutotrackingPrivacyPolicy>> privacyPolicy_;
  ValueNotifier<QuillvaneAutotrackingReviewPresetId> reviewPresetSelection_{QuillvaneAutotrackingReviewPresetId::balanced};

  // The attached profile.
  std::optional<std::string> profileId_;
  std::optional<std::filesystem::path> storageRoot_;
  TrackingView view_ = TrackingView::list;
  bool explicitlyEnabled_ = false;
  AutotrackingPrivacyPolicy policy_;
  std::optional<Instant> automatedControlSince_;
};

}  // namespace qv::autotracking
