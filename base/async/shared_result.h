// detail::SharedResult<T>: one result awaited by any number of tasks. Waiters
// registered before completion are resumed through a post on the scheduler
// current at completion, in registration order, never inside complete();
// awaiting an already completed result does not suspend. A waiter whose task
// is destroyed unregisters itself and is never resumed.
#pragma once

#include <algorithm>
#include <coroutine>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "base/async/errors.h"
#include "base/async/result.h"
#include "base/async/scheduler.h"
#include "base/async/task.h"

namespace qv::detail {

template <class T>
class SharedResult {
 public:
  struct Waiter {
    std::coroutine_handle<> handle;
    bool cancelled = false;
  };

  class Awaiter {
   public:
    explicit Awaiter(std::shared_ptr<SharedResult> state) : state_(std::move(state)) {}
    Awaiter(Awaiter&& other) noexcept = default;
    Awaiter& operator=(Awaiter&&) = delete;
    ~Awaiter() {
      if (waiter_) state_->unregister(waiter_);
    }

    bool await_ready() const noexcept { return state_->isCompleted(); }
    void await_suspend(std::coroutine_handle<> handle) {
      waiter_ = std::make_shared<Waiter>(Waiter{handle});
      state_->waiters_.push_back(waiter_);
    }
    T await_resume() const { return state_->result_.get(); }

   private:
    std::shared_ptr<SharedResult> state_;
    std::shared_ptr<Waiter> waiter_;
  };

  bool isCompleted() const { return result_.ready(); }

  template <class... V>
  void setValue(V&&... value) {
    if (isCompleted()) throw AlreadyCompletedError();
    result_.setValue(std::forward<V>(value)...);
    wakeWaiters();
  }
  void setException(std::exception_ptr error) {
    if (isCompleted()) throw AlreadyCompletedError();
    result_.setException(std::move(error));
    wakeWaiters();
  }

 private:
  void wakeWaiters() {
    std::vector<std::shared_ptr<Waiter>> waiters = std::move(waiters_);
    waiters_.clear();
    Scheduler& scheduler = Scheduler::current();
    for (auto& waiter : waiters) {
      scheduler.post([waiter] {
        if (!waiter->cancelled) resumeFrom(waiter->handle);
      });
    }
  }

  void unregister(const std::shared_ptr<Waiter>& waiter) {
    waiter->cancelled = true;
    auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (it != waiters_.end()) waiters_.erase(it);
  }

  Result<T> result_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace qv::detail
