#include "quillvane/services/autotracking/autotracking_profile_runtime_coordinator.h"

#include <utility>

#include "quillvane/services/autotracking/autotracking_errors.h"

namespace qv::autotracking {
namespace {

using Coordinator = AutotrackingProfileRuntimeCoordinator;

std::filesystem::path normalizedAbsolute(const std::filesystem::path& path) {
  return std::filesystem::absolute(path).lexically_normal();
}

}  // namespace

Coordinator::AutotrackingProfileRuntimeCoordinator(std::shared_ptr<AutotrackingEnablementStore> enablementStore,
                                                   std::shared_ptr<AutotrackingReviewPresetStore> reviewPresetStore,
                                                   const Clock& clock, LoggerProvider logger)
    : enablementStore_(std::move(enablementStore)),
      reviewPresetStore_(std::move(reviewPresetStore)),
      clock_(clock),
      logger_(std::move(logger)),
      state_(std::make_shared<const AutotrackingUiState>(AutotrackingUiState::noProfile())),
      privacyPolicy_(std::make_shared<const AutotrackingPrivacyPolicy>()) {}

std::optional<Instant> Coordinator::automatedControlSince() const {
  return explicitlyEnabled_ ? automatedControlSince_ : std::nullopt;
}

Task<void> Coordinator::switchProfile(std::string profileId, std::filesystem::path profileDirectory) {
  auto step = [this, profileId = std::move(profileId), profileDirectory = std::move(profileDirectory)]() mutable {
    return switchProfileUnlocked(std::move(profileId), std::move(profileDirectory));
  };
  return serial_.run(std::move(step));
}

Task<void> Coordinator::detach(AutotrackingCaptureGapReason) {
  auto step = [this] { return detachUnlocked(false); };
  return serial_.run(std::move(step));
}

Task<void> Coordinator::shutdownApplication() {
  auto step = [this] { return detachUnlocked(true); };
  return serial_.run(std::move(step));
}

Task<void> Coordinator::setCaptureEnabled(bool enabled) {
  auto step = [this, enabled] { return setCaptureEnabledUnlocked(enabled); };
  return serial_.run(std::move(step));
}

Task<void> Coordinator::setTrackingView(TrackingView view) {
  auto step = [this, view] { return setTrackingViewUnlocked(view); };
  return serial_.run(std::move(step));
}

Task<void> Coordinator::switchProfileUnlocked(std::string profileId, std::filesystem::path profileDirectory) {
  if (profileId_ == profileId) {
    const bool sameRoot =
        storageRoot_ && normalizedAbsolute(*storageRoot_) == normalizedAbsolute(profileDirectory / "autotracking");
    if (!sameRoot) {
      throw AutotrackingStateError("Autotracking refuses to switch the active profile to a different storage root.");
    }
    co_return;
  }
  profileId_.reset();
  storageRoot_.reset();
  co_await attachUnlocked(std::move(profileId), std::move(profileDirectory));
}

Task<void> Coordinator::attachUnlocked(std::string profileId, std::filesystem::path profileDirectory) {
  profileId_ = profileId;
  storageRoot_ = profileDirectory / "autotracking";
  const AutotrackingProfilePreferences preferences = co_await enablementStore_->readProfilePreferences(profileId);
  view_ = preferences.view;
  explicitlyEnabled_ = preferences.captureEnabled;
  co_await restoreAutomatedControlWatermark();

  AutotrackingPrivacyPolicy policy;
  try {
    policy = co_await enablementStore_->readPrivacyPolicy(profileId);
  } catch (const std::exception&) {
    policy = AutotrackingPrivacyPolicy{};
  }
  const QuillvaneAutotrackingReviewPresetId preset = co_await reviewPresetStore_->readReviewPreset(profileId);
  policy_ = std::move(policy);
  reviewPresetSelection_.setValue(preset);
  privacyPolicy_.setValue(std::make_shared<const AutotrackingPrivacyPolicy>(policy_));

  publish(attachedState(explicitlyEnabled_ ? AutotrackingLifecycleState::starting
                                           : AutotrackingLifecycleState::disabled));
  if (explicitlyEnabled_) startRuntime();
}

Task<void> Coordinator::restoreAutomatedControlWatermark() {
  if (!explicitlyEnabled_) {
    automatedControlSince_.reset();
    co_return;
  }
  std::optional<Instant> since = co_await enablementStore_->readAutomatedControlSince(*profileId_);
  if (!since) {
    since = clock_.now();
    co_await enablementStore_->writeAutomatedControlSince(*profileId_, since);
  }
  automatedControlSince_ = since;
}

Task<void> Coordinator::setCaptureEnabledUnlocked(bool enabled) {
  if (!attached()) throw AutotrackingStateError("Capture enablement requires an active local profile.");
  // Switching on again goes on: no capture runtime exists to keep.
  if (!enabled && !explicitlyEnabled_) co_return;
  const bool switchingOn = enabled && !explicitlyEnabled_;
  const std::optional<Instant> since =
      enabled ? std::optional<Instant>(automatedControlSince_.value_or(clock_.now())) : std::nullopt;
  if (switchingOn) co_await enablementStore_->writeAutomatedControlSince(*profileId_, since);
  co_await enablementStore_->writeCaptureEnabled(enabled);
  explicitlyEnabled_ = enabled;
  automatedControlSince_ = since;
  if (!enabled) co_await enablementStore_->writeAutomatedControlSince(*profileId_, std::nullopt);
  log(&AppLogger::info, std::string("Automated tracking event=") + (enabled ? "tracking.enabled" : "tracking.disabled") +
                            " mode=appOnly reason=user_request");
  if (enabled) {
    publish(attachedState(AutotrackingLifecycleState::starting));
    startRuntime();
  } else {
    publish(attachedState(AutotrackingLifecycleState::disabled));
  }
}

Task<void> Coordinator::setTrackingViewUnlocked(TrackingView view) {
  if (!attached()) throw AutotrackingStateError("Tracking view requires an active local profile.");
  if (view == view_) co_return;
  co_await enablementStore_->writeTrackingView(view);
  view_ = view;
  AutotrackingUiState next = *state_.value();
  next.view = view;
  publish(std::move(next));
}

Task<void> Coordinator::detachUnlocked(bool keepView) {
  profileId_.reset();
  storageRoot_.reset();
  explicitlyEnabled_ = false;
  automatedControlSince_.reset();
  if (!keepView) view_ = TrackingView::list;
  policy_ = AutotrackingPrivacyPolicy{};
  privacyPolicy_.setValue(std::make_shared<const AutotrackingPrivacyPolicy>(policy_));
  reviewPresetSelection_.setValue(QuillvaneAutotrackingReviewPresetId::balanced);
  publish(AutotrackingUiState::noProfile(view_));
  co_return;
}

// No capture host is built into this application yet, so every start ends
// as the factory's unsupported-session failure does.
void Coordinator::startRuntime() {
  log(&AppLogger::trace, "Automated tracking event=runtime.start_requested mode=appOnly");
  log(&AppLogger::info, "Automated tracking event=runtime.terminal_failure mode=appOnly reason=unsupported");
  AutotrackingUiState next = attachedState(AutotrackingLifecycleState::unavailable);
  next.integration = AutotrackingIntegrationState::unsupported;
  next.message = "Automated tracking is unavailable in this environment.";
  publish(std::move(next));
}

AutotrackingUiState Coordinator::attachedState(AutotrackingLifecycleState lifecycle) const {
  AutotrackingUiState next;
  next.lifecycle = lifecycle;
  next.explicitlyEnabled = explicitlyEnabled_;
  next.view = view_;
  next.profileId = profileId_;
  next.storageRoot = storageRoot_;
  return next;
}

void Coordinator::publish(AutotrackingUiState next) {
  state_.setValue(std::make_shared<const AutotrackingUiState>(std::move(next)));
}

void Coordinator::log(void (AppLogger::*level)(std::string_view), const std::string& line) const {
  try {
    const std::shared_ptr<AppLogger> logger = logger_ ? logger_() : nullptr;
    if (logger) ((*logger).*level)(line);
  } catch (...) {
    // Logging never changes what the coordinator does.
  }
}

}  // namespace qv::autotracking
