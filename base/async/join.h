// detail: runs several tasks side by side and resumes one waiting coroutine
// when the first of them (First) or the last of them (All) has finished. The
// runners' frames belong to the caller; destroying them cancels whatever still
// runs. The finishing runner hands control to the waiting coroutine from its
// final suspension, so it is suspended and safe to destroy by then.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async/result.h"
#include "base/async/task.h"

namespace qv::detail {

struct JoinState {
  enum class Mode { First, All };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  JoinState(Mode mode, std::size_t count) : mode(mode), remaining(count) {}

  Mode mode;
  std::size_t remaining;
  bool done = false;
  bool starting = false;  // runners completing during start must not resume the waiter
  std::size_t winner = kNone;
  std::size_t firstFailure = kNone;  // in completion order
  std::coroutine_handle<> waiter;
};

class [[nodiscard]] JoinRunner {
 public:
  class promise_type : public PromiseBase {
   public:
    struct FinalAwaiter {
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type> handle) const noexcept {
        if (std::coroutine_handle<> waiter = handle.promise().finish()) continueWith(waiter);
      }
      void await_resume() const noexcept {}
    };

    JoinRunner get_return_object() noexcept {
      return JoinRunner(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    FinalAwaiter final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // The runner body catches everything into its slot.
    void unhandled_exception() noexcept { std::terminate(); }

    JoinState* state = nullptr;
    std::size_t index = 0;

   private:
    std::coroutine_handle<> finish() const noexcept {
      JoinState& s = *state;
      --s.remaining;
      if (s.done) return {};
      if (s.mode == JoinState::Mode::All && s.remaining > 0) return {};
      s.done = true;
      s.winner = index;
      if (s.starting) return {};
      return s.waiter;
    }
  };

  JoinRunner(JoinRunner&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  JoinRunner& operator=(JoinRunner&&) = delete;
  ~JoinRunner() {
    if (handle_) handle_.destroy();
  }

  void bind(JoinState& state, std::size_t index) {
    handle_.promise().state = &state;
    handle_.promise().index = index;
  }

  void start() {
    handle_.promise().adoptContext(Context::current());
    resumeFrom(handle_);
  }

 private:
  explicit JoinRunner(std::coroutine_handle<promise_type> handle) : handle_(handle) {}

  std::coroutine_handle<promise_type> handle_;
};

template <class T>
JoinRunner runIntoSlot(Task<T> task, Result<T>& slot, JoinState& state, std::size_t index) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      slot.setValue();
    } else {
      slot.setValue(co_await std::move(task));
    }
  } catch (...) {
    slot.setException(std::current_exception());
    if (state.firstFailure == JoinState::kNone) state.firstFailure = index;
  }
}

// A runner for task whose outcome lands in slot; slot and state must outlive it.
template <class T>
JoinRunner makeRunner(Task<T> task, Result<T>& slot, JoinState& state, std::size_t index) {
  JoinRunner runner = runIntoSlot(std::move(task), slot, state, index);
  runner.bind(state, index);
  return runner;
}

// Starts the runners in order (stopping as soon as the join is done) and
// suspends the awaiting coroutine until the join is done.
class JoinAwaiter {
 public:
  JoinAwaiter(JoinState& state, std::vector<JoinRunner>& runners) : state_(state), runners_(runners) {}

  bool await_ready() const noexcept { return runners_.empty(); }
  bool await_suspend(std::coroutine_handle<> waiter) {
    state_.waiter = waiter;
    state_.starting = true;
    for (JoinRunner& runner : runners_) {
      if (state_.done) break;
      runner.start();
    }
    state_.starting = false;
    return !state_.done;
  }
  void await_resume() const noexcept {}

 private:
  JoinState& state_;
  std::vector<JoinRunner>& runners_;
};

}  // namespace qv::detail
