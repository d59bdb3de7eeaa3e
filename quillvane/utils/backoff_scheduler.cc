#include "quillvane/utils/backoff_scheduler.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/async/detach.h"
#include "base/async/timer_handle.h"

namespace qv {

struct BackoffScheduler::State {
  State(std::vector<Duration> delays, Attempt attempt, Scheduler& scheduler)
      : delays(std::move(delays)), attempt(std::move(attempt)), scheduler(scheduler) {}

  std::vector<Duration> delays;
  Attempt attempt;
  Scheduler& scheduler;
  int attemptNumber = 0;
  TimerHandle timer;
  bool running = false;
  // Moves on at every reset and when the owner goes, so an attempt that was
  // running then knows its answer no longer counts.
  int epoch = 0;
  bool dropped = false;
};

BackoffScheduler::BackoffScheduler(std::vector<Duration> delays, Attempt attempt, Scheduler& scheduler) {
  if (delays.empty()) throw std::invalid_argument("A backoff scheduler needs at least one delay.");
  state_ = std::make_shared<State>(std::move(delays), std::move(attempt), scheduler);
}

BackoffScheduler::~BackoffScheduler() {
  state_->dropped = true;
  ++state_->epoch;
  state_->timer.cancel();
}

void BackoffScheduler::ensureScheduled() {
  if (state_->timer.isActive() || state_->running) return;
  scheduleNext(state_);
}

void BackoffScheduler::reset() {
  state_->timer.cancel();
  state_->attemptNumber = 0;
  state_->running = false;
  ++state_->epoch;
}

bool BackoffScheduler::isScheduled() const { return state_->timer.isActive(); }

bool BackoffScheduler::isAttemptRunning() const { return state_->running; }

int BackoffScheduler::attemptNumber() const { return state_->attemptNumber; }

void BackoffScheduler::scheduleNext(const std::shared_ptr<State>& state) {
  const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(state->attemptNumber),
                                                  state->delays.size() - 1);
  std::weak_ptr<State> weak = state;
  state->timer = state->scheduler.schedule(state->delays[index], [weak] {
    if (auto alive = weak.lock()) fire(alive);
  });
}

void BackoffScheduler::fire(const std::shared_ptr<State>& state) {
  state->timer = TimerHandle();
  state->running = true;
  detach(runAttempt(state, state->attemptNumber, state->epoch));
}

Task<void> BackoffScheduler::runAttempt(std::shared_ptr<State> state, int attemptNumber, int epoch) {
  bool again = true;
  try {
    again = co_await state->attempt(attemptNumber);
  } catch (...) {
    // A failed attempt asks for another one, like an answer of true.
  }
  if (state->dropped || state->epoch != epoch) co_return;
  state->running = false;
  if (!again) {
    state->attemptNumber = 0;
    co_return;
  }
  ++state->attemptNumber;
  scheduleNext(state);
}

}  // namespace qv
