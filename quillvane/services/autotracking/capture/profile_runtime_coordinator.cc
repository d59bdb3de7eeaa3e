#include "quillvane/services/autotracking/capture/profile_runtime_coordinator.h"

#include <array>
#include <system_error>
#include <utility>

#include "base/async/detach.h"
#include "base/async/sleep.h"
#include "base/fs/private_paths.h"
#include "quillvane/services/autotracking/capture/errors.h"

namespace qv::autotracking {
namespace {

using Coordinator = AutotrackingProfileRuntimeCoordinator;
using tracking::CaptureAgentHealthState;

std::filesystem::path normalizedAbsolute(const std::filesystem::path& path) {
  return std::filesystem::absolute(path).lexically_normal();
}

std::string_view nameOf(AutotrackingLifecycleState value) {
  static constexpr std::array<std::string_view, 7> names = {"unavailable", "disabled", "starting", "running",
                                                            "degraded",    "blocked",  "stopping"};
  return names.at(static_cast<std::size_t>(value));
}
std::string_view nameOf(AutotrackingPermissionState value) {
  static constexpr std::array<std::string_view, 5> names = {"notRequired", "required", "granted", "denied", "unknown"};
  return names.at(static_cast<std::size_t>(value));
}
std::string_view nameOf(AutotrackingIntegrationState value) {
  static constexpr std::array<std::string_view, 7> names = {"notRequired", "missing", "activationFailed", "incompatible",
                                                            "degraded",    "healthy", "unsupported"};
  return names.at(static_cast<std::size_t>(value));
}

AutotrackingIntegrationState mapIntegration(QuillvaneAutotrackingHostIntegrationState state) {
  using S = QuillvaneAutotrackingHostIntegrationState;
  switch (state) {
    case S::installable:
    case S::missing:
      return AutotrackingIntegrationState::missing;
    case S::activationFailed:
      return AutotrackingIntegrationState::activationFailed;
    case S::incompatible:
      return AutotrackingIntegrationState::incompatible;
    case S::degraded:
      return AutotrackingIntegrationState::degraded;
    case S::healthy:
      return AutotrackingIntegrationState::healthy;
    case S::notRequired:
      break;
  }
  return AutotrackingIntegrationState::notRequired;
}

AutotrackingPermissionState permissionOf(QuillvaneAutotrackingPermissionReadiness readiness) {
  using R = QuillvaneAutotrackingPermissionReadiness;
  switch (readiness) {
    case R::notRequired:
      return AutotrackingPermissionState::notRequired;
    case R::required:
      return AutotrackingPermissionState::required;
    case R::granted:
      return AutotrackingPermissionState::granted;
    case R::denied:
      return AutotrackingPermissionState::denied;
    case R::unknown:
      break;
  }
  return AutotrackingPermissionState::unknown;
}

AutotrackingScreenshotAvailability screenshotAvailabilityOf(tracking::ScreenshotAvailability availability) {
  switch (availability) {
    case tracking::ScreenshotAvailability::available:
      return AutotrackingScreenshotAvailability::available;
    case tracking::ScreenshotAvailability::permissionRequired:
      return AutotrackingScreenshotAvailability::permissionRequired;
    case tracking::ScreenshotAvailability::unsupported:
      return AutotrackingScreenshotAvailability::unsupported;
    case tracking::ScreenshotAvailability::unavailable:
      break;
  }
  return AutotrackingScreenshotAvailability::helperUnavailable;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool hasOpenGap(const std::vector<AutotrackingCaptureGap>& gaps, std::optional<AutotrackingCaptureGapReason> reason) {
  for (const AutotrackingCaptureGap& gap : gaps) {
    if (!gap.endedAt && (!reason || gap.reason == *reason)) return true;
  }
  return false;
}

bool isUnsupported(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const UnsupportedOperationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

constexpr char kSnapSessionSentence[] =
    "Capture remains blocked because the X11 login session could not be verified. For Snap, check read-only login "
    "and session access. Close Quillvane and run:\nsudo snap connect quillvane:login-session-observe\nsnap "
    "connections quillvane\nConfirm a connected Slot, reopen Quillvane and use Check again. This does not unlock or "
    "control a session. If already connected, check that you are in an active local X11 session or contact support.";

}  // namespace

AutotrackingPermissionState autotrackingPermissionStateOf(QuillvaneAutotrackingPermissionReadiness readiness) {
  return permissionOf(readiness);
}

bool runsAsQuillvaneSnap(const Environment& environment) {
  const std::optional<std::string> snap = environment.get("SNAP");
  return environment.get("SNAP_NAME") == std::optional<std::string>("quillvane") && snap && !snap->empty();
}

Coordinator::AutotrackingProfileRuntimeCoordinator(std::shared_ptr<AutotrackingEnablementStore> enablementStore,
                                                   std::shared_ptr<AutotrackingReviewPresetStore> reviewPresetStore,
                                                   PresetProvider presets,
                                                   std::shared_ptr<AutotrackingRuntimeFactory> factory,
                                                   const Clock& clock, LoggerProvider logger, bool runsAsSnap)
    : enablementStore_(std::move(enablementStore)),
      reviewPresetStore_(std::move(reviewPresetStore)),
      clock_(clock),
      presets_(std::move(presets)),
      factory_(std::move(factory)),
      logger_(std::move(logger)),
      runsAsSnap_(runsAsSnap),
      state_(std::make_shared<const AutotrackingUiState>(AutotrackingUiState::noProfile())),
      privacyPolicy_(std::make_shared<const AutotrackingPrivacyPolicy>()) {}

Coordinator::~AutotrackingProfileRuntimeCoordinator() { *alive_ = false; }

std::optional<Instant> Coordinator::automatedControlSince() const {
  return explicitlyEnabled_ ? automatedControlSince_ : std::nullopt;
}

Task<void> Coordinator::switchProfile(std::string profileId, std::filesystem::path profileDirectory) {
  auto step = [this, profileId = std::move(profileId), profileDirectory = std::move(profileDirectory)]() mutable {
    return switchProfileUnlocked(std::move(profileId), std::move(profileDirectory));
  };
  return serial_.run(std::move(step));
}

Task<void> Coordinator::detach(AutotrackingCaptureGapReason reason) {
  auto step = [this, reason] { return detachUnlocked(reason, false); };
  return serial_.run(std::move(step));
}

Task<void> Coordinator::shutdownApplication() {
  auto step = [this] { return detachUnlocked(std::nullopt, true); };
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

Task<void> Coordinator::retry() {
  auto step = [this] { return retryUnlocked(); };
  return serial_.run(std::move(step));
}

Task<void> Coordinator::resetLocalData() {
  auto step = [this] { return resetLocalDataUnlocked(); };
  return serial_.run(std::move(step));
}

Task<void> Coordinator::refreshPermissionState() {
  auto step = [this] { return refreshPermissionStateUnlocked(); };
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
  if (profileId_) co_await release(AutotrackingCaptureGapReason::profileChanged);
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
  reviewPresetSelection_.setValue(AutotrackingReviewPresetSelectionState{preset});
  privacyPolicy_.setValue(std::make_shared<const AutotrackingPrivacyPolicy>(policy_));

  std::vector<AutotrackingCaptureGap> gaps = readCaptureGaps(AutotrackingProfileStorage(*storageRoot_).captureGaps());
  publish(attachedState(
      explicitlyEnabled_ ? AutotrackingLifecycleState::starting : AutotrackingLifecycleState::disabled,
      std::move(gaps)));
  if (explicitlyEnabled_) co_await startRuntime();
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
  // Switching on again while no runtime exists restarts the missing one.
  if (enabled == explicitlyEnabled_ && !(enabled && !runtime_)) co_return;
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
    publish(restartingState());
    co_await startRuntime();
    co_return;
  }
  std::exception_ptr failure;
  try {
    co_await release();
  } catch (...) {
    failure = std::current_exception();
  }
  AutotrackingUiState next = restartingState();
  next.lifecycle = AutotrackingLifecycleState::disabled;
  publish(std::move(next));
  if (failure) std::rethrow_exception(failure);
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

Task<void> Coordinator::retryUnlocked() {
  if (!attached()) throw AutotrackingStateError("Automated tracking requires an active local profile.");
  if (!explicitlyEnabled_) co_return;
  co_await release();
  publish(restartingState());
  co_await startRuntime();
}

Task<void> Coordinator::resetLocalDataUnlocked() {
  if (!attached()) co_return;
  const bool enabled = explicitlyEnabled_;
  const Instant resetAt = clock_.now();
  co_await release();
  std::filesystem::remove_all(*storageRoot_);
  publish(attachedState(enabled ? AutotrackingLifecycleState::starting : AutotrackingLifecycleState::disabled, {}));
  if (!enabled) co_return;
  co_await startRuntime();
  const std::optional<Instant> endedAt = started_ ? std::optional<Instant>(clock_.now()) : std::nullopt;
  co_await recordGap(AutotrackingCaptureGapReason::localDataReset, resetAt, endedAt);
}

Task<void> Coordinator::refreshPermissionStateUnlocked() {
  if (!explicitlyEnabled_ || !attached()) co_return;
  auto restartFromNothing = [this]() {
    AutotrackingUiState next = *state_.value();
    next.lifecycle = AutotrackingLifecycleState::starting;
    next.permission = AutotrackingPermissionState::unknown;
    next.message.reset();
    publish(std::move(next));
    return startRuntime(false, true);
  };
  if (!runtime_) {
    co_await restartFromNothing();
    co_return;
  }
  std::shared_ptr<AutotrackingRuntime> runtime = runtime_;
  std::optional<AutotrackingPermissionState> permission;
  try {
    permission = permissionOf(co_await runtime->readPermissionState());
  } catch (...) {
    permission.reset();
  }
  if (!permission) {
    try {
      co_await release();
    } catch (...) {
      // The restart below replaces whatever the release left.
    }
    co_await restartFromNothing();
    co_return;
  }
  if (isReady(*permission)) {
    AutotrackingUiState next = *state_.value();
    next.capabilities = capabilitiesOf(*runtime);
    next.permission = *permission;
    next.integration = mapIntegration(runtime->integrationState());
    publish(std::move(next));
    if (!started_) {
      co_await disposeRuntime();
      AutotrackingUiState starting = *state_.value();
      starting.lifecycle = AutotrackingLifecycleState::starting;
      starting.message.reset();
      publish(std::move(starting));
      co_await startRuntime(false);
    }
    co_return;
  }
  if (started_) {
    co_await release();
    co_await startRuntime(false);
    co_return;
  }
  publishPermissionBlockedState(*runtime, *permission);
}

Task<void> Coordinator::detachUnlocked(std::optional<AutotrackingCaptureGapReason> reason, bool keepView) {
  co_await release(reason);
  profileId_.reset();
  storageRoot_.reset();
  explicitlyEnabled_ = false;
  automatedControlSince_.reset();
  if (!keepView) view_ = TrackingView::list;
  policy_ = AutotrackingPrivacyPolicy{};
  privacyPolicy_.setValue(std::make_shared<const AutotrackingPrivacyPolicy>(policy_));
  reviewPresetSelection_.setValue(AutotrackingReviewPresetSelectionState{});
  publish(AutotrackingUiState::noProfile(view_));
}

std::shared_ptr<AutotrackingRuntime> Coordinator::ensureReviewRuntime() {
  if (runtime_) return runtime_;
  if (!attached()) throw AutotrackingStateError("Automated review requires an active local profile.");
  const AutotrackingProfileStorage storage(*storageRoot_);
  // Captured titles and screenshots: only the owner may read them.
  createPrivateDirectories(storage.root());
  createPrivateDirectories(storage.rawJournal().parent_path());
  createPrivateDirectories(storage.projection().parent_path());
  createPrivateDirectories(storage.screenshots());
  const QuillvaneAutotrackingTuning tuning = presets_().tuningFor(reviewPresetSelection_.value().presetId);
  std::shared_ptr<bool> alive = alive_;
  runtime_ = factory_->create([this, alive] { return *alive && explicitlyEnabled_; },
                              [this, alive] { return *alive ? policy_ : AutotrackingPrivacyPolicy{}; }, storage,
                              tuning);
  return runtime_;
}

Task<void> Coordinator::startRuntime(bool recordInitializationGap, bool rethrowFailure) {
  std::exception_ptr failure;
  try {
    co_await startRuntimeSteps();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  const bool unsupported = isUnsupported(failure);
  const AutotrackingIntegrationState integration =
      unsupported ? AutotrackingIntegrationState::unsupported
                  : (runtime_ ? mapIntegration(runtime_->integrationState()) : state_.value()->integration);
  co_await disposeRuntime();
  log(&AppLogger::info, std::string("Automated tracking event=runtime.terminal_failure mode=appOnly reason=") +
                            (unsupported ? "unsupported" : "initialization_failure"));
  if (recordInitializationGap) co_await recordGap(AutotrackingCaptureGapReason::initializationFailed);
  AutotrackingUiState next = *state_.value();
  next.lifecycle = unsupported ? AutotrackingLifecycleState::unavailable : AutotrackingLifecycleState::blocked;
  next.permission = AutotrackingPermissionState::unknown;
  next.integration = integration;
  next.message = messageOf(failure);
  publish(std::move(next));
  if (rethrowFailure) std::rethrow_exception(failure);
}

Task<void> Coordinator::startRuntimeSteps() {
  log(&AppLogger::trace, "Automated tracking event=runtime.start_requested mode=appOnly");
  std::shared_ptr<AutotrackingRuntime> runtime = ensureReviewRuntime();
  runtime->applyReviewTuning(presets_().tuningFor(reviewPresetSelection_.value().presetId));
  healthSubscription_ = runtime->healthChanges().listen(
      [this](const tracking::CaptureRuntimeHealthProbe& probe) { applyHealth(probe); });

  AutotrackingPermissionState permission = permissionOf(co_await runtime->readPermissionState());
  if (!isReady(permission)) {
    publishPermissionBlockedState(*runtime, permission);
    co_return;
  }
  AutotrackingUiState next = *state_.value();
  next.capabilities = capabilitiesOf(*runtime);
  next.permission = permission;
  publish(std::move(next));

  co_await runtime->start();
  started_ = true;

  permission = permissionOf(co_await runtime->readPermissionState());
  if (!isReady(permission)) {
    co_await release();
    publishPermissionBlockedState(*runtime, permission);
    co_return;
  }
  AutotrackingUiState ready = *state_.value();
  ready.capabilities = capabilitiesOf(*runtime);
  ready.integration = mapIntegration(runtime->integrationState());
  ready.permission = permission;
  publish(std::move(ready));

  // Lets the health the start produced land first.
  co_await sleepFor(Duration::zero());
  const AutotrackingLifecycleState lifecycle = state_.value()->lifecycle;
  if (lifecycle == AutotrackingLifecycleState::running || lifecycle == AutotrackingLifecycleState::degraded) {
    co_await closeOpenGaps(*storageRoot_);
  }
}

void Coordinator::publishPermissionBlockedState(AutotrackingRuntime& runtime, AutotrackingPermissionState permission) {
  std::string code;
  std::string message;
  switch (permission) {
    case AutotrackingPermissionState::denied:
      code = "permission_denied";
      message = "Automated tracking is blocked because the required operating-system permission is denied.";
      break;
    case AutotrackingPermissionState::required:
      code = "permission_required";
      message = "Automated tracking needs an operating-system permission.";
      break;
    case AutotrackingPermissionState::unknown:
      code = "permission_unknown";
      message = "Automated tracking cannot verify its required operating-system permission.";
      break;
    default:
      throw AutotrackingStateError("Ready permission state cannot block base capture.");
  }
  log(&AppLogger::info, "Automated tracking event=runtime.blocked mode=appOnly reason=" + code);
  AutotrackingUiState next = *state_.value();
  next.lifecycle = AutotrackingLifecycleState::blocked;
  next.capabilities = capabilitiesOf(runtime);
  next.permission = permission;
  next.integration = mapIntegration(runtime.integrationState());
  next.message = message;
  publish(std::move(next));
}

AutotrackingCapabilitiesState Coordinator::capabilitiesOf(AutotrackingRuntime& runtime) const {
  const tracking::CaptureCapabilities capabilities = runtime.capabilities();
  AutotrackingCapabilitiesState out;
  out.supportsFocusTracking = capabilities.supportsFocusTracking;
  out.supportsWindowTitleTracking = capabilities.supportsWindowTitleTracking;
  out.supportsIdleTracking = capabilities.supportsIdleTracking;
  out.supportsLockTracking = capabilities.supportsLockTracking;
  out.supportsWorkspaceTracking = capabilities.supportsWorkspaceTracking;
  out.supportsUrlTracking = capabilities.supportsUrlTracking;
  out.supportsActiveWindowScreenshot = capabilities.supportsActiveWindowScreenshot;
  if (const std::optional<std::int64_t> version = runtime.protocolVersion()) {
    out.protocolVersion = static_cast<int>(*version);
  }
  out.hostIntegrationVersion = runtime.hostIntegrationVersion();
  out.screenshotAvailability = screenshotAvailabilityOf(capabilities.screenshotAvailability);
  return out;
}

// A release that fails still stops and disposes the runtime: a detached
// profile must never keep capturing, also when its gap could not be written.
Task<void> Coordinator::release(std::optional<AutotrackingCaptureGapReason> gapReason) {
  if (!runtime_) co_return;
  if (!started_) {
    co_await disposeRuntime();
    co_return;
  }
  const std::string reason = gapReason ? std::string(nameOf(*gapReason)) : std::string("intentional");
  stopping_ = true;
  log(&AppLogger::trace, "Automated tracking event=runtime.stop_requested mode=appOnly reason=" + reason);
  AutotrackingUiState stopping = *state_.value();
  stopping.lifecycle = AutotrackingLifecycleState::stopping;
  publish(std::move(stopping));

  std::exception_ptr failure;
  if (gapReason && explicitlyEnabled_) {
    try {
      co_await recordGap(*gapReason);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  std::shared_ptr<AutotrackingRuntime> runtime = runtime_;
  std::exception_ptr stopFailure;
  try {
    co_await runtime->stop();
  } catch (...) {
    stopFailure = std::current_exception();
  }
  try {
    co_await runtime->gracefulShutdown();
  } catch (...) {
    if (!stopFailure) stopFailure = std::current_exception();
  }
  co_await disposeRuntime();
  if (!failure) failure = stopFailure;
  if (failure) {
    if (explicitlyEnabled_ && profileId_) {
      AutotrackingUiState next = *state_.value();
      next.lifecycle = AutotrackingLifecycleState::degraded;
      next.message = messageOf(failure);
      publish(std::move(next));
    }
    stopping_ = false;
    std::rethrow_exception(failure);
  }
  stopping_ = false;
  log(&AppLogger::info, "Automated tracking event=runtime.stopped mode=appOnly reason=" + reason);
}

Task<void> Coordinator::disposeRuntime() {
  std::shared_ptr<AutotrackingRuntime> runtime = std::move(runtime_);
  runtime_.reset();
  started_ = false;
  healthSubscription_ = Subscription();
  lastHealth_.reset();
  wasHealthy_ = false;
  incidentId_.reset();
  if (runtime) co_await runtime->dispose();
}

void Coordinator::applyHealth(const tracking::CaptureRuntimeHealthProbe& probe) {
  const bool wasHealthy = wasHealthy_;
  const std::optional<std::string> profileId = profileId_;
  const std::optional<std::filesystem::path> storageRoot = storageRoot_;
  const bool stopping = stopping_;
  const bool healthy = probe.state == CaptureAgentHealthState::healthy;
  wasHealthy_ = healthy;

  AutotrackingUiState next = *state_.value();
  switch (probe.state) {
    case CaptureAgentHealthState::starting:
      next.lifecycle = AutotrackingLifecycleState::starting;
      break;
    case CaptureAgentHealthState::healthy:
      next.lifecycle = AutotrackingLifecycleState::running;
      break;
    case CaptureAgentHealthState::degraded:
      next.lifecycle = AutotrackingLifecycleState::degraded;
      break;
    case CaptureAgentHealthState::blocked:
      next.lifecycle = AutotrackingLifecycleState::blocked;
      break;
    case CaptureAgentHealthState::stopped:
      next.lifecycle =
          explicitlyEnabled_ ? AutotrackingLifecycleState::degraded : AutotrackingLifecycleState::disabled;
      break;
  }
  if (healthy) {
    next.healthObservedAt = probe.at;
    next.liveActivity = probe.liveActivity;
  } else {
    next.healthObservedAt.reset();
    next.liveActivity.reset();
  }
  if (runtime_) {
    next.capabilities = capabilitiesOf(*runtime_);
    next.integration = mapIntegration(runtime_->integrationState());
  }
  next.message = safeRuntimeMessage(probe.failureReason, runsAsSnap_);
  publishState(std::move(next), {probe.state, probe.failureReason, stopping});

  std::optional<Instant> heartbeatAt = probe.lease.leaseHeartbeatAt;
  std::optional<std::pair<Instant, Instant>> interruption;
  if (probe.interruptedSince && probe.interruptedUntil) {
    interruption = std::pair{*probe.interruptedSince, *probe.interruptedUntil};
  }
  std::shared_ptr<bool> alive = alive_;
  auto followUp = [this, wasHealthy, healthy, profileId, storageRoot, stopping, heartbeatAt, interruption,
                   alive]() -> Task<void> {
    if (!*alive || stopping) return []() -> Task<void> { co_return; }();
    return healthFollowUp(wasHealthy, healthy, profileId, storageRoot, heartbeatAt, interruption);
  };
  LoggerProvider logger = logger_;
  qv::detach(serial_.run(std::move(followUp)), [logger](std::exception_ptr) {
    try {
      if (const std::shared_ptr<AppLogger> resolved = logger ? logger() : nullptr) {
        resolved->warning("Automated capture liveness-gap persistence failed.");
      }
    } catch (...) {
      // Logging never changes what the coordinator does.
    }
  });
}

Task<void> Coordinator::healthFollowUp(bool wasHealthy, bool healthy, std::optional<std::string> profileId,
                                       std::optional<std::filesystem::path> storageRoot,
                                       std::optional<Instant> heartbeatAt,
                                       std::optional<std::pair<Instant, Instant>> interruption) {
  if (!profileId || !storageRoot || !explicitlyEnabled_) co_return;
  if (profileId_ != profileId || storageRoot_ != storageRoot) co_return;
  const std::vector<AutotrackingCaptureGap>& gaps = state_.value()->captureGaps;
  // A run that found its predecessor killed, or cut off from its X server:
  // capture did not run from that one's last evidence to this start.
  if (interruption && !std::any_of(gaps.begin(), gaps.end(), [&](const AutotrackingCaptureGap& gap) {
        return gap.startedAt == interruption->first;
      })) {
    co_await recordGap(AutotrackingCaptureGapReason::livenessLost, interruption->first, interruption->second);
    co_return;
  }
  if (wasHealthy && !healthy && !hasOpenGap(gaps, AutotrackingCaptureGapReason::livenessLost)) {
    co_await recordGap(AutotrackingCaptureGapReason::livenessLost, heartbeatAt.value_or(clock_.now()));
    co_return;
  }
  if (healthy && hasOpenGap(gaps, AutotrackingCaptureGapReason::livenessLost)) co_await closeOpenGaps(*storageRoot);
}

void Coordinator::publishState(AutotrackingUiState next, Published how) {
  const std::shared_ptr<const AutotrackingUiState> previous = state_.value();
  const std::optional<CaptureAgentHealthState> previousHealth = lastHealth_;
  state_.setValue(std::make_shared<const AutotrackingUiState>(std::move(next)));
  const AutotrackingUiState& current = *state_.value();

  std::string changes;
  auto add = [&changes](std::string_view field, std::string_view from, std::string_view to) {
    if (!changes.empty()) changes += ' ';
    changes.append(field).append("=").append(from).append("->").append(to);
  };
  if (previous->lifecycle != current.lifecycle) add("lifecycle", nameOf(previous->lifecycle), nameOf(current.lifecycle));
  if (previous->permission != current.permission) {
    add("permission", nameOf(previous->permission), nameOf(current.permission));
  }
  if (previous->integration != current.integration) {
    add("integration", nameOf(previous->integration), nameOf(current.integration));
  }
  const bool healthChanged = how.health && how.health != previousHealth;
  if (healthChanged) {
    add("health", previousHealth ? tracking::enumName(*previousHealth) : "none", tracking::enumName(*how.health));
    lastHealth_ = how.health;
  }
  if (changes.empty()) return;
  log(&AppLogger::trace, "Automated tracking event=state.changed " + changes);
  if (!healthChanged) return;

  const std::string category = reasonCategory(how.healthFailureReason ? how.healthFailureReason : current.message);
  switch (*how.health) {
    case CaptureAgentHealthState::healthy:
      if (incidentId_) {
        log(&AppLogger::info, "Automated tracking event=runtime.recovered mode=appOnly incident=" + *incidentId_);
      } else {
        log(&AppLogger::info, "Automated tracking event=runtime.started mode=appOnly");
      }
      incidentId_.reset();
      break;
    case CaptureAgentHealthState::degraded:
    case CaptureAgentHealthState::blocked: {
      if (!incidentId_) incidentId_ = "desktop-" + std::to_string(++incidentCounter_);
      std::string event = "runtime.blocked";
      if (*how.health == CaptureAgentHealthState::degraded) {
        const bool liveness =
            category == "policy_stale" || category == "lease_unavailable" || category == "liveness_lost";
        event = liveness ? "runtime.liveness_lost" : "runtime.unexpected_stop";
      }
      log(&AppLogger::info, "Automated tracking event=" + event + " mode=appOnly reason=" + category +
                                " incident=" + *incidentId_);
      break;
    }
    case CaptureAgentHealthState::stopped:
      if (explicitlyEnabled_ && !how.intentionalStop) {
        log(&AppLogger::info, "Automated tracking event=runtime.unexpected_stop mode=appOnly reason=" + category);
      }
      break;
    case CaptureAgentHealthState::starting:
      break;
  }
}

std::string Coordinator::reasonCategory(const std::optional<std::string>& text) {
  const std::string lower = lowered(text.value_or(""));
  if (contains(lower, "policy") && (contains(lower, "stale") || contains(lower, "expired"))) return "policy_stale";
  if (contains(lower, "lease")) return "lease_unavailable";
  if (contains(lower, "liveness") || contains(lower, "heartbeat")) return "liveness_lost";
  if (contains(lower, "x11 session unavailable") || contains(lower, "x11 capabilities unavailable")) {
    return "session_unavailable";
  }
  if (contains(lower, "source")) return "source_failure";
  if (contains(lower, "integration") || contains(lower, "helper")) return "integration_failure";
  if (contains(lower, "permission")) return "permission_required";
  if (contains(lower, "unsupported")) return "unsupported";
  if (!lower.empty()) return "runtime_failure";
  return "none";
}

std::optional<std::string> Coordinator::safeRuntimeMessage(const std::optional<std::string>& text, bool runsAsSnap) {
  if (!text || text->empty()) return std::nullopt;
  const std::string lower = lowered(*text);
  // The one failure the user mends by hand: name the folder to move.
  constexpr std::string_view kNotUtf8 = "not valid utf-8: ";
  if (const std::size_t at = lower.find(kNotUtf8); at != std::string::npos) {
    return "Automated tracking cannot store its data in " + text->substr(at + kNotUtf8.size()) +
           " because the folder's name is not valid UTF-8. Give the folder a UTF-8 name, then use Check again.";
  }
  if (contains(lower, "unsupported")) return "Automated tracking is unavailable in this environment.";
  if (contains(lower, "x11 session unavailable:")) {
    if (runsAsSnap && contains(lower, "unprovensessionidentity")) return kSnapSessionSentence;
    return "Capture remains blocked because the current X11 session could not be verified. Check that you are in an "
           "active local X11 desktop session, then use Check again.";
  }
  if (contains(lower, "x11 capabilities unavailable:")) {
    return "Capture remains blocked because X11 capture capabilities could not be verified. Check the desktop "
           "session and use Check again.";
  }
  if (contains(lower, "permission") || contains(lower, "denied")) {
    return "Automated tracking needs an operating-system permission.";
  }
  if (contains(lower, "policy")) return "The automated tracking privacy policy needs attention.";
  if (contains(lower, "lease")) return "Automated tracking lost its runtime lease. Check again.";
  if (contains(lower, "liveness") || contains(lower, "heartbeat")) {
    return "Automated tracking lost its liveness signal. Check again.";
  }
  if (contains(lower, "integration") || contains(lower, "helper") || contains(lower, "host")) {
    return "The platform integration needs attention. Check again.";
  }
  if (contains(lower, "stop") || contains(lower, "shutdown") || contains(lower, "dispose")) {
    return "Automated capture did not stop cleanly. Check again before relying on capture.";
  }
  return "Automated tracking needs attention. Check again or return later.";
}

std::optional<std::string> Coordinator::messageOf(std::exception_ptr error) const {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return safeRuntimeMessage(std::string(caught.what()), runsAsSnap_);
  } catch (...) {
    return std::nullopt;
  }
}

Task<void> Coordinator::recordGap(AutotrackingCaptureGapReason reason, std::optional<Instant> startedAt,
                                  std::optional<Instant> endedAt) {
  if (!storageRoot_) co_return;
  std::vector<AutotrackingCaptureGap> gaps = state_.value()->captureGaps;
  gaps.push_back(AutotrackingCaptureGap{startedAt.value_or(clock_.now()), endedAt, reason});
  writeCaptureGaps(AutotrackingProfileStorage(*storageRoot_).captureGaps(), gaps);
  log(&AppLogger::info,
      "Automated tracking event=capture_gap.opened mode=appOnly reason=" + std::string(nameOf(reason)));
  AutotrackingUiState next = *state_.value();
  next.captureGaps = std::move(gaps);
  publish(std::move(next));
}

Task<void> Coordinator::closeOpenGaps(std::filesystem::path storageRoot) {
  if (!hasOpenGap(state_.value()->captureGaps, std::nullopt)) co_return;
  const Instant now = clock_.now();
  std::vector<AutotrackingCaptureGap> gaps = state_.value()->captureGaps;
  std::string reasons;
  for (AutotrackingCaptureGap& gap : gaps) {
    if (gap.endedAt) continue;
    gap.endedAt = now;
    const std::string name(nameOf(gap.reason));
    if (("," + reasons + ",").find("," + name + ",") == std::string::npos) {
      reasons += reasons.empty() ? name : "," + name;
    }
  }
  writeCaptureGaps(AutotrackingProfileStorage(storageRoot).captureGaps(), gaps);
  log(&AppLogger::info, "Automated tracking event=capture_gap.closed mode=appOnly reason=" +
                            (reasons.empty() ? std::string("recovered") : reasons));
  AutotrackingUiState next = *state_.value();
  next.captureGaps = std::move(gaps);
  publish(std::move(next));
}

AutotrackingUiState Coordinator::restartingState() const {
  AutotrackingUiState next = attachedState(AutotrackingLifecycleState::starting, state_.value()->captureGaps);
  return next;
}

AutotrackingUiState Coordinator::attachedState(AutotrackingLifecycleState lifecycle,
                                               std::vector<AutotrackingCaptureGap> gaps) const {
  AutotrackingUiState next;
  next.lifecycle = lifecycle;
  next.explicitlyEnabled = explicitlyEnabled_;
  next.view = view_;
  next.profileId = profileId_;
  next.storageRoot = storageRoot_;
  next.captureGaps = std::move(gaps);
  return next;
}

void Coordinator::log(void (AppLogger::*level)(std::string_view), const std::string& line) const {
  try {
    const std::shared_ptr<AppLogger> logger = logger_ ? logger_() : nullptr;
    if (logger) ((*logger).*level)(line);
  } catch (...) {
    // Logging never changes what the coordinator does.
  }
}

Task<void> Coordinator::requestBasePermission() {
  auto step = [this] { return requestPermissionUnlocked(false); };
  return serial_.run(std::move(step));
}

Task<void> Coordinator::requestScreenshotPermission() {
  auto step = [this] { return requestPermissionUnlocked(true); };
  return serial_.run(std::move(step));
}

Task<void> Coordinator::requestPermissionUnlocked(bool screenshot) {
  const std::shared_ptr<PluginAutotrackingRuntime> runtime = std::dynamic_pointer_cast<PluginAutotrackingRuntime>(runtime_);
  if (!runtime) {
    throw UnsupportedOperationError(screenshot
                                        ? "This platform does not expose an in-app screenshot permission request."
                                        : "This platform does not expose an in-app permission request.");
  }
  Task<void> request = screenshot ? runtime->requestScreenshotPermission() : runtime->requestBasePermission();
  co_await std::move(request);
  co_await release();
  if (explicitlyEnabled_) co_await startRuntime();
}

}  // namespace qv::autotracking
