#include "base/async/serial_gate.h"

#include <algorithm>
#include <coroutine>
#include <deque>

#include "base/async/scheduler.h"

namespace qv {
namespace detail {

struct SerialGateWaiter {
  std::coroutine_handle<> handle;
  bool granted = false;
  bool cancelled = false;
};

struct SerialGateState : std::enable_shared_from_this<SerialGateState> {
  bool locked = false;
  std::deque<std::shared_ptr<SerialGateWaiter>> waiters;

  // Hands the gate to the first waiter, or opens it when none is left.
  void release() {
    if (waiters.empty()) {
      locked = false;
      return;
    }
    std::shared_ptr<SerialGateWaiter> next = std::move(waiters.front());
    waiters.pop_front();
    next->granted = true;
    Scheduler::current().post([next] {
      if (!next->cancelled) resumeFrom(next->handle);
    });
  }

  SerialGate::Guard makeGuard() { return SerialGate::Guard(shared_from_this()); }
};

namespace {

class AcquireAwaiter {
 public:
  explicit AcquireAwaiter(std::shared_ptr<SerialGateState> state) : state_(std::move(state)) {}
  AcquireAwaiter(AcquireAwaiter&&) noexcept = default;
  AcquireAwaiter& operator=(AcquireAwaiter&&) = delete;
  // Destroyed while waiting: leave the queue, or pass on a gate already handed
  // to us whose resumption is still pending.
  ~AcquireAwaiter() {
    if (!waiter_ || taken_) return;
    waiter_->cancelled = true;
    if (waiter_->granted) {
      state_->release();
      return;
    }
    auto& queue = state_->waiters;
    queue.erase(std::remove(queue.begin(), queue.end(), waiter_), queue.end());
  }

  bool await_ready() {
    if (state_->locked) return false;
    state_->locked = true;
    return true;
  }
  void await_suspend(std::coroutine_handle<> handle) {
    waiter_ = std::make_shared<SerialGateWaiter>(SerialGateWaiter{handle});
    state_->waiters.push_back(waiter_);
  }
  SerialGate::Guard await_resume() {
    taken_ = true;
    return state_->makeGuard();
  }

 private:
  std::shared_ptr<SerialGateState> state_;
  std::shared_ptr<SerialGateWaiter> waiter_;
  bool taken_ = false;
};

Task<SerialGate::Guard> acquireFrom(std::shared_ptr<SerialGateState> state) {
  co_return co_await AcquireAwaiter(std::move(state));
}

}  // namespace
}  // namespace detail

SerialGate::Guard& SerialGate::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::exchange(other.state_, {});
  }
  return *this;
}

void SerialGate::Guard::release() noexcept {
  if (auto state = std::exchange(state_, {})) {
    try {
      state->release();
    } catch (...) {
      // Posting the hand-over failed (out of memory); the gate stays locked.
    }
  }
}

SerialGate::SerialGate() : state_(std::make_shared<detail::SerialGateState>()) {}
SerialGate::~SerialGate() = default;

Task<SerialGate::Guard> SerialGate::acquire() { return detail::acquireFrom(state_); }

bool SerialGate::isLocked() const { return state_->locked; }

std::size_t SerialGate::waiterCount() const { return state_->waiters.size(); }

}  // namespace qv
