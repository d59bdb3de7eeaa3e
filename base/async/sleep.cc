#include "base/async/sleep.h"

namespace qv {

Task<void> sleepFor(Duration delay) {
  co_await detail::TimerAwaiter(Scheduler::current(), delay);
}

Task<void> sleepUntil(Instant when) {
  Scheduler& scheduler = Scheduler::current();
  co_await detail::TimerAwaiter(scheduler, when - scheduler.now());
}

}  // namespace qv
