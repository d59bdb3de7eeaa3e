// Test helpers for the async runtime's own tests.
#pragma once

#include <coroutine>
#include <exception>
#include <utility>

#include "base/async/task.h"

namespace qv::testing {

// Starts a task at once and owns it: destroying the Spawned cancels the task
// wherever it waits. done() tells whether it has finished.
class Spawned {
 public:
  explicit Spawned(Task<void> task) : runner_(run(std::move(task), &done_)) {
    runner_.handle.promise().adoptContext(Context::current());
    detail::resumeFrom(runner_.handle);
  }
  bool done() const { return done_; }

 private:
  struct Runner {
    struct promise_type : detail::PromiseBase {
      Runner get_return_object() { return Runner{std::coroutine_handle<promise_type>::from_promise(*this)}; }
      std::suspend_always final_suspend() noexcept { return {}; }
      void return_void() {}
      void unhandled_exception() { std::terminate(); }
    };
    Runner(std::coroutine_handle<promise_type> h) : handle(h) {}
    Runner(Runner&& other) noexcept : handle(std::exchange(other.handle, {})) {}
    ~Runner() {
      if (handle) handle.destroy();
    }
    std::coroutine_handle<promise_type> handle;
  };

  static Runner run(Task<void> task, bool* done) {
    co_await std::move(task);
    *done = true;
  }

  bool done_ = false;
  Runner runner_;
};

// Sets a flag when destroyed: shows that a cancelled frame ran its destructors.
struct DestructionFlag {
  explicit DestructionFlag(bool& flag) : flag(&flag) {}
  DestructionFlag(DestructionFlag&& other) noexcept : flag(std::exchange(other.flag, nullptr)) {}
  ~DestructionFlag() {
    if (flag) *flag = true;
  }
  bool* flag;
};

}  // namespace qv::testing
