#include "base/async/detach.h"

#include <coroutine>

#include "base/async/callback_guard.h"

namespace qv {
namespace {

// Frees itself at the end; its body lets no exception out.
struct DetachedRun {
  struct promise_type : detail::PromiseBase {
    DetachedRun get_return_object() noexcept {
      return DetachedRun{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };

  std::coroutine_handle<promise_type> handle;
};

void report(std::exception_ptr error, const std::function<void(std::exception_ptr)>& onError) {
  if (!onError) {
    detail::reportEscapedException(error, "Detached task");
    return;
  }
  try {
    onError(error);
  } catch (...) {
    detail::reportEscapedException(std::current_exception(), "Error handler of a detached task");
  }
}

DetachedRun run(Task<void> task, std::function<void(std::exception_ptr)> onError) {
  try {
    co_await std::move(task);
  } catch (...) {
    report(std::current_exception(), onError);
  }
}

}  // namespace

void detach(Task<void> task, std::function<void(std::exception_ptr)> onError) {
  DetachedRun detached = run(std::move(task), std::move(onError));
  detached.handle.promise().adoptContext(Context::current());
  detail::resumeFrom(detached.handle);
}

}  // namespace qv
