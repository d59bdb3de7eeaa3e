// Keeps retrying a background repair on a timer with growing delays until the
// repair says no further attempt is needed. Idle or waiting on one timer, and
// never both waiting and running: a call of ensureScheduled while an attempt
// runs arms nothing, since the attempt's answer decides what comes next. The
// attempt number starts at 0 and grows with every answer that asks for more
// (true, a failure); the delay is delays[attempt], the last one repeating.
// reset(), or dropping the scheduler, stops it; an attempt already running
// then finishes, but its answer is ignored. Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/async/scheduler.h"
#include "base/async/task.h"

namespace qv {

class BackoffScheduler {
 public:
  // Answers true when another attempt is needed, false when the work is done.
  using Attempt = std::function<Task<bool>(int attemptNumber)>;

  // `delays` must not be empty (std::invalid_argument). Nothing is scheduled yet.
  BackoffScheduler(std::vector<Duration> delays, Attempt attempt, Scheduler& scheduler = Scheduler::current());
  BackoffScheduler(const BackoffScheduler&) = delete;
  BackoffScheduler& operator=(const BackoffScheduler&) = delete;
  ~BackoffScheduler();

  // Arms the timer for the current attempt, unless a timer is pending or an
  // attempt runs.
  void ensureScheduled();
  // Cancels a pending timer, forgets a running attempt's answer and sets the
  // attempt number back to 0.
  void reset();

  bool isScheduled() const;
  bool isAttemptRunning() const;
  int attemptNumber() const;

 private:
  struct State;

  static void scheduleNext(const std::shared_ptr<State>& state);
  static void fire(const std::shared_ptr<State>& state);
  static Task<void> runAttempt(std::shared_ptr<State> state, int attemptNumber, int epoch);

  std::shared_ptr<State> state_;
};

}  // namespace qv
