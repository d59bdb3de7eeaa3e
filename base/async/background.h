// runInBackground(fn): runs fn on the shared thread pool and resumes the
// awaiting task on the loop, through a post on the scheduler current when the
// wait began. fn's value or exception comes back through the co_await. fn
// must touch no loop-owned object: take values in, return values out (it runs
// with a copy of the awaiting task's context). Cancelling the awaiting task
// does not stop fn; its result is dropped.
// A move-only fn is fine; see task.h on building a lambda that moves a
// coroutine local before the co_await.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/async/context_map.h"
#include "base/async/result.h"
#include "base/async/scheduler.h"
#include "base/async/task.h"
#include "base/async/thread_pool.h"

namespace qv {

namespace detail {

template <class R>
struct BackgroundState {
  Result<R> result;
  std::coroutine_handle<> handle;
  bool cancelled = false;  // loop thread only
};

template <class F>
class BackgroundAwaiter {
 public:
  using R = std::invoke_result_t<F&>;

  explicit BackgroundAwaiter(F fn) : fn_(std::move(fn)), state_(std::make_shared<BackgroundState<R>>()) {}
  BackgroundAwaiter(BackgroundAwaiter&&) noexcept = default;
  BackgroundAwaiter& operator=(BackgroundAwaiter&&) = delete;
  ~BackgroundAwaiter() {
    if (state_) state_->cancelled = true;
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    state_->handle = handle;
    Scheduler& scheduler = Scheduler::current();
    scheduler.expectPost();
    // A shared job, because std::function needs a copyable callable and fn
    // may be move-only.
    auto job = std::make_shared<Job>(std::move(fn_), state_, scheduler, Context::current());
    try {
      ThreadPool::shared().submit([job] { job->run(); });
    } catch (...) {
      scheduler.postExpected([] {});
      throw;
    }
  }
  R await_resume() { return state_->result.take(); }

 private:
  struct Job {
    Job(F fn, std::shared_ptr<BackgroundState<R>> state, Scheduler& scheduler, Context context)
        : fn(std::move(fn)), state(std::move(state)), scheduler(scheduler), context(std::move(context)) {}

    void run() {
      {
        ContextScope scope(std::move(context));
        try {
          if constexpr (std::is_void_v<R>) {
            std::move(*fn)();
            state->result.setValue();
          } else {
            state->result.setValue(std::move(*fn)());
          }
        } catch (...) {
          state->result.setException(std::current_exception());
        }
        fn.reset();
      }
      scheduler.postExpected([state = std::move(state)] {
        if (!state->cancelled) resumeFrom(state->handle);
      });
    }

    std::optional<F> fn;
    std::shared_ptr<BackgroundState<R>> state;
    Scheduler& scheduler;
    Context context;
  };

  F fn_;
  std::shared_ptr<BackgroundState<R>> state_;
};

}  // namespace detail

template <class F>
Task<std::invoke_result_t<F&>> runInBackground(F fn) {
  co_return co_await detail::BackgroundAwaiter<F>(std::move(fn));
}

}  // namespace qv
