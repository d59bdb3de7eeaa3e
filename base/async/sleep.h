// sleepFor: a task that finishes after a delay on Scheduler::current() (the
// one current when the sleep starts). Cancelling the sleeping task removes its
// timer.
#pragma once

#include <coroutine>

#include "base/async/scheduler.h"
#include "base/async/task.h"

namespace qv {

Task<void> sleepFor(Duration delay);
// Sleeps until the scheduler's time reaches `when` (at once when it already has).
Task<void> sleepUntil(Instant when);

namespace detail {

class TimerAwaiter {
 public:
  TimerAwaiter(Scheduler& scheduler, Duration delay) : scheduler_(&scheduler), delay_(delay) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    timer_ = scheduler_->schedule(delay_, [handle] { resumeFrom(handle); });
  }
  void await_resume() const noexcept {}

 private:
  Scheduler* scheduler_;
  Duration delay_;
  TimerHandle timer_;
};

}  // namespace detail
}  // namespace qv
