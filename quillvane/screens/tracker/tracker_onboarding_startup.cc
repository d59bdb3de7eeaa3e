#include "quillvane/screens/tracker/tracker_onboarding_startup.h"

#include <utility>

#include "base/async/detach.h"

namespace qv {

using autotracking::AutotrackingLifecycleState;
using autotracking::AutotrackingUiState;

bool TrackerOnboardingSettingsGate::takeIfReady(bool sheetOpen) {
  if (!pending_ || sheetOpen) return false;
  pending_ = false;
  return true;
}

std::optional<TrackerOnboardingTarget> trackerOnboardingTargetOf(const AutotrackingUiState* state) {
  if (state == nullptr || !state->profileId || !state->storageRoot) return std::nullopt;
  return TrackerOnboardingTarget{*state->profileId, state->storageRoot->string(), state->view};
}

struct TrackerOnboardingStartup::Watch : std::enable_shared_from_this<Watch> {
  AutotrackingUiStateNotifier& state;
  Callback callback;
  ErrorHandler onError;
  bool listening = false;
  bool evaluating = false;
  bool disposed = false;
  Subscription subscription;

  Watch(AutotrackingUiStateNotifier& state, Callback callback, ErrorHandler onError)
      : state(state), callback(std::move(callback)), onError(std::move(onError)) {}

  // Not before the lifecycle is known: an unavailable runtime waits.
  std::optional<TrackerOnboardingTarget> readyTarget() const {
    const std::shared_ptr<const AutotrackingUiState>& current = state.value();
    if (current && current->lifecycle == AutotrackingLifecycleState::unavailable) return std::nullopt;
    return trackerOnboardingTargetOf(current.get());
  }

  void evaluate() {
    if (disposed || evaluating) return;
    std::optional<TrackerOnboardingTarget> target = readyTarget();
    if (!target) return;
    evaluating = true;
    ErrorHandler handler = onError;
    detach(evaluateTarget(shared_from_this(), std::move(*target)), [handler](std::exception_ptr error) {
      if (handler) handler(error);
    });
  }

  static Task<void> evaluateTarget(std::shared_ptr<Watch> self, TrackerOnboardingTarget target) {
    std::exception_ptr failure;
    try {
      Callback callback = self->callback;
      co_await callback(target);
    } catch (...) {
      failure = std::current_exception();
    }
    if (self->disposed) co_return;
    self->evaluating = false;
    if (self->readyTarget() == target) {
      self->stopListening();
    } else {
      self->evaluate();
    }
    if (failure) std::rethrow_exception(failure);
  }

  void stopListening() {
    if (!listening) return;
    subscription = Subscription();
    listening = false;
  }
};

TrackerOnboardingStartup::TrackerOnboardingStartup(AutotrackingUiStateNotifier& state, Callback callback,
                                                   ErrorHandler onError)
    : watch_(std::make_shared<Watch>(state, std::move(callback), std::move(onError))) {}

TrackerOnboardingStartup::~TrackerOnboardingStartup() { dispose(); }

void TrackerOnboardingStartup::start() {
  if (watch_->listening || watch_->disposed) return;
  watch_->listening = true;
  std::weak_ptr<Watch> weak = watch_;
  watch_->subscription = watch_->state.addListener([weak] {
    if (auto watch = weak.lock()) watch->evaluate();
  });
  watch_->evaluate();
}

void TrackerOnboardingStartup::dispose() {
  watch_->disposed = true;
  watch_->stopListening();
}

bool TrackerOnboardingStartup::listening() const { return watch_->listening; }
bool TrackerOnboardingStartup::evaluating() const { return watch_->evaluating; }
bool TrackerOnboardingStartup::disposed() const { return watch_->disposed; }

Task<void> runTrackerOnboardingSequence(std::function<Task<void>()> offerSetUp,
                                        std::function<bool(const TrackerOnboardingTarget&)> targetStillActive,
                                        std::function<Task<void>(TrackerOnboardingTarget)> startWalkthrough,
                                        TrackerOnboardingTarget target) {
  co_await offerSetUp();
  if (targetStillActive(target)) co_await startWalkthrough(target);
}

}  // namespace qv
