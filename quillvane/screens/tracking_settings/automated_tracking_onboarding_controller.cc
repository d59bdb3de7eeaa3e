#include "quillvane/screens/tracking_settings/automated_tracking_onboarding_controller.h"

#include <exception>
#include <utility>

namespace qv::autotracking {

namespace {

using Step = AutomatedTrackingOnboardingStep;
using ReadinessState = QuillvaneAutotrackingReadinessState;

constexpr char kRetryMessage[] = "Platform readiness checked again.";
constexpr char kBasePermissionMessage[] = "Permission status checked again.";
constexpr char kScreenshotPermissionMessage[] = "Screenshot permission status checked again.";
constexpr char kScreenshotsOnMessage[] = "Screenshot consent saved separately for this profile.";
constexpr char kScreenshotsOffMessage[] = "Screenshots remain off for this profile.";
constexpr char kUrlReadyMessage[] = "Optional URL access is ready.";
constexpr char kUrlNotVerifiedMessage[] = "Optional URL access is not verified. Check again.";
constexpr char kResumedMessage[] = "Permission status refreshed after returning to Quillvane.";

Step stepAfter(Step step) { return step == Step::capture ? Step::privacy : Step::readiness; }
Step stepBefore(Step step) { return step == Step::readiness ? Step::privacy : Step::capture; }

}  // namespace

AutomatedTrackingOnboardingController::AutomatedTrackingOnboardingController(
    std::shared_ptr<AutomatedTrackingReadinessProbe> probe, std::shared_ptr<AutomatedTrackingOnboardingRuntime> runtime,
    std::shared_ptr<AutomatedTrackingOnboardingStore> store, bool startCompact)
    : probe_(std::move(probe)), runtime_(std::move(runtime)), store_(std::move(store)), start_compact_(startCompact) {}

AutomatedTrackingOnboardingController::~AutomatedTrackingOnboardingController() { *alive_ = false; }

Task<bool> AutomatedTrackingOnboardingController::start(bool replay) {
  const std::optional<std::string> profileId = runtime_->profileId();
  if (!profileId) co_return false;
  started_profile_id_ = profileId;
  std::shared_ptr<bool> alive = alive_;
  std::optional<AutomatedTrackingOnboardingProgress> stored = co_await store_->read();
  if (!*alive) co_return false;
  const bool current = stored && stored->version == AutomatedTrackingOnboardingProgress::kVersion;
  if (!replay && current && (stored->completed || (stored->compact && stored->skipped))) co_return false;
  if (replay || !current) {
    AutomatedTrackingOnboardingProgress fresh;
    fresh.compact = start_compact_ && !replay;
    fresh.step = fresh.compact ? Step::readiness : Step::capture;
    progress_ = fresh;
  } else {
    progress_ = *stored;
  }
  active_ = true;
  message_.reset();
  co_await refreshReadiness(true);
  if (!*alive) co_return false;
  notifyListeners();
  co_return true;
}

bool AutomatedTrackingOnboardingController::profileStillActive() const {
  return started_profile_id_.has_value() && runtime_->profileId() == started_profile_id_;
}

bool AutomatedTrackingOnboardingController::admits() {
  if (!active_ || working_) return false;
  if (profileStillActive()) return true;
  active_ = false;
  message_ = kProfileChangedMessage;
  notifyListeners();
  return false;
}

Task<void> AutomatedTrackingOnboardingController::run(Action action) {
  if (!admits()) co_return;
  std::shared_ptr<bool> alive = alive_;
  working_ = true;
  message_.reset();
  notifyListeners();
  std::exception_ptr failure;
  try {
    co_await action();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  if (failure) message_ = kActionFailedMessage;
  working_ = false;
  notifyListeners();
}

Task<void> AutomatedTrackingOnboardingController::callThenRefresh(std::function<Task<void>()> call) {
  std::shared_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  try {
    co_await call();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  co_await refreshReadiness(false);
  if (failure) std::rethrow_exception(failure);
}

Task<void> AutomatedTrackingOnboardingController::persist() {
  if (!profileStillActive()) co_return;
  try {
    co_await store_->write(progress_);
  } catch (...) {
    // Progress is a convenience: a refused save only offers the set-up again.
  }
}

Task<void> AutomatedTrackingOnboardingController::refreshReadiness(bool notify) {
  std::shared_ptr<bool> alive = alive_;
  QuillvaneAutotrackingReadinessEvidence evidence = co_await probe_->probe();
  if (!*alive) co_return;
  readiness_ = std::move(evidence);
  if (notify) notifyListeners();
}

Task<void> AutomatedTrackingOnboardingController::retry() {
  Action action = [this]() -> Task<void> {
    std::function<Task<void>()> call = [this] { return runtime_->retry(); };
    co_await callThenRefresh(std::move(call));
    message_ = kRetryMessage;
  };
  co_await run(std::move(action));
}

Task<void> AutomatedTrackingOnboardingController::requestBasePermission() {
  Action action = [this]() -> Task<void> {
    std::function<Task<void>()> call = [this] { return runtime_->requestBasePermission(); };
    co_await callThenRefresh(std::move(call));
    message_ = kBasePermissionMessage;
  };
  co_await run(std::move(action));
}

Task<void> AutomatedTrackingOnboardingController::requestScreenshotPermission() {
  Action action = [this]() -> Task<void> {
    std::function<Task<void>()> call = [this] { return runtime_->requestScreenshotPermission(); };
    co_await callThenRefresh(std::move(call));
    message_ = kScreenshotPermissionMessage;
  };
  co_await run(std::move(action));
}

Task<void> AutomatedTrackingOnboardingController::setScreenshotConsent(bool value) {
  Action action = [this, value]() -> Task<void> {
    AutotrackingPrivacyPolicy policy = runtime_->privacyPolicy().copyWith(std::nullopt, std::nullopt, value);
    co_await runtime_->updatePrivacyPolicy(std::move(policy));
    message_ = value ? kScreenshotsOnMessage : kScreenshotsOffMessage;
  };
  co_await run(std::move(action));
}

Task<void> AutomatedTrackingOnboardingController::enableOptionalUrlTracking() {
  Action action = [this]() -> Task<void> {
    std::shared_ptr<bool> alive = alive_;
    auto status = std::make_shared<QuillvaneAutotrackingOptionalUrlStatus>();
    std::function<Task<void>()> call = [this, status]() -> Task<void> {
      QuillvaneAutotrackingOptionalUrlStatus answered = co_await runtime_->enableOptionalUrlTracking();
      *status = std::move(answered);
    };
    co_await callThenRefresh(std::move(call));
    if (!*alive) co_return;
    if (status->ready) {
      message_ = status->guidance.value_or(kUrlReadyMessage);
    } else {
      message_ = status->message.value_or(kUrlNotVerifiedMessage);
    }
  };
  co_await run(std::move(action));
}

Task<void> AutomatedTrackingOnboardingController::refreshAfterAppResume() {
  Action action = [this]() -> Task<void> {
    std::shared_ptr<bool> alive = alive_;
    co_await runtime_->refreshPermissionState();
    if (!*alive) co_return;
    co_await refreshReadiness(false);
    message_ = kResumedMessage;
  };
  co_await run(std::move(action));
}

Task<void> AutomatedTrackingOnboardingController::nextCompact() {
  Action action = [this]() -> Task<void> {
    std::shared_ptr<bool> alive = alive_;
    readiness_.reset();
    if (!captureEnabled()) {
      co_await runtime_->enableCapture();
      if (!*alive) co_return;
    }
    if (profileStillActive()) co_await refreshReadiness(false);
  };
  co_await run(std::move(action));
}

Task<void> AutomatedTrackingOnboardingController::next() {
  if (!admits()) co_return;
  std::shared_ptr<bool> alive = alive_;
  if (progress_.compact) {
    co_await nextCompact();
    if (!*alive) co_return;
    if (!profileStillActive() || !captureEnabled() || message_) co_return;
  }
  if (progress_.step == Step::readiness) {
    co_await complete();
    co_return;
  }
  if (progress_.step == Step::capture && !captureEnabled()) {
    Action enable = [this] { return runtime_->enableCapture(); };
    co_await run(std::move(enable));
    if (!*alive) co_return;
    if (!captureEnabled() || !profileStillActive()) co_return;
  }
  message_.reset();
  progress_ = progress_.copyWith(stepAfter(progress_.step), std::nullopt, false);
  co_await persist();
  if (!*alive) co_return;
  if (progress_.step == Step::readiness) {
    co_await refreshReadiness(true);
    if (!*alive) co_return;
  }
  notifyListeners();
}

Task<void> AutomatedTrackingOnboardingController::back() {
  if (!admits() || progress_.step == Step::capture) co_return;
  std::shared_ptr<bool> alive = alive_;
  progress_ = progress_.copyWith(stepBefore(progress_.step));
  co_await persist();
  if (!*alive) co_return;
  notifyListeners();
}

Task<void> AutomatedTrackingOnboardingController::skip() {
  if (!admits()) co_return;
  std::shared_ptr<bool> alive = alive_;
  progress_ = progress_.copyWith(std::nullopt, false, true);
  co_await persist();
  if (!*alive) co_return;
  active_ = false;
  notifyListeners();
}

Task<void> AutomatedTrackingOnboardingController::complete() {
  if (!admits()) co_return;
  std::shared_ptr<bool> alive = alive_;
  if (canComplete()) {
    progress_ = progress_.copyWith(std::nullopt, true, false);
    co_await persist();
    if (!*alive) co_return;
    active_ = false;
  } else {
    message_ = kPrerequisitesMessage;
  }
  notifyListeners();
}

bool AutomatedTrackingOnboardingController::canComplete() const {
  if (!active_ || !captureEnabled() || progress_.step != Step::readiness || !readiness_) return false;
  const ReadinessState state = QuillvaneAutotrackingReadiness::evaluate(*readiness_).state;
  return state == ReadinessState::ready || state == ReadinessState::degraded;
}

}  // namespace qv::autotracking
