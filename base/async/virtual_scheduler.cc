#include "base/async/virtual_scheduler.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>

namespace qv {

class VirtualScheduler::Timer final : public detail::TimerEntry {
 public:
  Timer(VirtualScheduler& owner, Duration period, std::function<void()> fn)
      : owner_(owner), period_(period), fn_(std::move(fn)) {}

  void cancel() override {
    if (finished_) return;
    finished_ = true;
    owner_.remove(*this);
  }
  bool isActive() const override { return !finished_; }

  VirtualScheduler& owner_;
  const Duration period_;  // zero for a one-shot
  std::function<void()> fn_;
  Key key_{};
  bool finished_ = false;
};

VirtualScheduler::VirtualScheduler(Instant start) : now_(start), clock_(*this) {}

VirtualScheduler::~VirtualScheduler() {
  std::unique_lock lock(mutex_);
  postArrived_.wait(lock, [this] { return expectedPosts_ == 0; });
}

TimerHandle VirtualScheduler::schedule(Duration delay, std::function<void()> fn) {
  return addTimer(std::max(delay, Duration::zero()), Duration::zero(), std::move(fn));
}

TimerHandle VirtualScheduler::schedulePeriodic(Duration period, std::function<void()> fn) {
  if (period <= Duration::zero()) throw std::invalid_argument("A periodic timer needs a positive period.");
  return addTimer(period, period, std::move(fn));
}

TimerHandle VirtualScheduler::addTimer(Duration delay, Duration period, std::function<void()> fn) {
  auto timer = std::make_shared<Timer>(*this, period, std::move(fn));
  insert(timer, detail::dueAfter(now_.micros(), delay));
  return TimerHandle(timer);
}

void VirtualScheduler::insert(const std::shared_ptr<Timer>& timer, std::optional<std::int64_t> due) {
  if (!due) {
    unarmed_.emplace(timer.get(), timer);
    return;
  }
  timer->key_ = {*due, nextSequence_++};
  timers_.emplace(timer->key_, timer);
}

void VirtualScheduler::remove(const Timer& timer) {
  auto it = timers_.find(timer.key_);
  if (it != timers_.end() && it->second.get() == &timer) timers_.erase(it);
  unarmed_.erase(&timer);
}

// Notifying under the lock: the destructor may run as soon as the lock is
// free, and the condition variable must still exist for the notification.
void VirtualScheduler::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  posts_.push_back(std::move(fn));
  postArrived_.notify_all();
}

void VirtualScheduler::expectPost() {
  std::lock_guard lock(mutex_);
  ++expectedPosts_;
}

void VirtualScheduler::postExpected(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  posts_.push_back(std::move(fn));
  --expectedPosts_;
  postArrived_.notify_all();
}

bool VirtualScheduler::waitForExpectedPosts() {
  std::unique_lock lock(mutex_);
  postArrived_.wait(lock, [this] { return !posts_.empty() || expectedPosts_ == 0; });
  return !posts_.empty();
}

std::optional<Instant> VirtualScheduler::nextTimerDue() const {
  if (timers_.empty()) return std::nullopt;
  return Instant::fromMicros(timers_.begin()->first.first);
}

void VirtualScheduler::advance(Duration by) {
  const Instant target = Instant::fromMicros(
      detail::dueAfter(now_.micros(), std::max(by, Duration::zero())).value_or(std::numeric_limits<std::int64_t>::max()));
  while (runOnePost()) {
  }
  while (fireNextDue(target)) {
    while (runOnePost()) {
    }
  }
  now_ = std::max(now_, target);
}

void VirtualScheduler::runUntilIdle() {
  while (runOnePost() || fireNextDue(now_)) {
  }
}

bool VirtualScheduler::runOnePost() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex_);
    if (posts_.empty()) return false;
    fn = std::move(posts_.front());
    posts_.pop_front();
  }
  fn();
  return true;
}

bool VirtualScheduler::fireNextDue(Instant limit) {
  if (timers_.empty()) return false;
  auto first = timers_.begin();
  const Instant due = Instant::fromMicros(first->first.first);
  if (due > limit) return false;
  std::shared_ptr<Timer> timer = std::move(first->second);
  timers_.erase(first);
  now_ = std::max(now_, due);
  if (timer->period_ > Duration::zero()) {
    insert(timer, detail::dueAfter(due.micros(), timer->period_));
  } else {
    timer->finished_ = true;
  }
  timer->fn_();
  return true;
}

}  // namespace qv
