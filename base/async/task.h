// Task<T>: a lazy C++20 coroutine that produces a T or throws. A Task does
// nothing until it is awaited; it owns its frame, so it is move-only, and
// destroying a suspended Task cancels it: the frame is destroyed at its
// suspension point, its destructors run (timers and waits unregister), and no
// code after that wait runs. An exception leaving the body is rethrown by the
// co_await of the awaiting task. Control passes between tasks through a
// trampoline (symmetric transfer that does not depend on the optimizer turning
// resume calls into tail calls), so arbitrarily deep await chains and long
// loops of immediately completing awaits use constant stack, also in
// sanitizer builds.
//
// Context: a task adopts the context that is current when it starts (the
// awaiting task's), unless withContext pinned one; every co_await inside a
// Task restores the task's context before its code continues.
//
// Two pitfalls for code written against this type:
// - A lambda that is itself a coroutine must not capture anything its body
//   uses after the first wait (captures live in the closure, which usually
//   dies first). Pass values as parameters, or call a named coroutine.
// - GCC 12 miscompiles a lambda whose init-capture moves a coroutine local
//   when the lambda is written inside a co_await expression (both end up
//   owning the value). Build such a lambda in a local first.
#pragma once

#include <cassert>
#include <coroutine>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "base/async/context_map.h"
#include "base/async/result.h"

namespace qv {

template <class T = void>
class Task;

namespace detail {

// Resumes a coroutine from plain code (a timer, a posted callback, a driver)
// and runs every coroutine it hands control to, one after the other, until
// none is left; then puts the caller's context back.
void resumeFrom(std::coroutine_handle<> handle);

// Called from await_suspend as its last action: the suspending coroutine hands
// control to `next`, which the innermost resumeFrom resumes once the current
// resume() returns.
void continueWith(std::coroutine_handle<> next);

template <class A>
decltype(auto) awaiterOf(A&& awaitable) {
  if constexpr (requires { std::forward<A>(awaitable).operator co_await(); }) {
    return std::forward<A>(awaitable).operator co_await();
  } else {
    return std::forward<A>(awaitable);
  }
}

// Wraps every awaiter of a task so the task's context is current again when
// it resumes, whoever resumed it.
template <class R>
class ContextRestoringAwaiter {
  using Inner = std::conditional_t<std::is_lvalue_reference_v<R>, R, std::remove_cvref_t<R>>;

 public:
  ContextRestoringAwaiter(R&& inner, const Context* context)
      : inner_(std::forward<R>(inner)), context_(context) {}

  bool await_ready() { return inner_.await_ready(); }
  template <class P>
  decltype(auto) await_suspend(std::coroutine_handle<P> handle) {
    return inner_.await_suspend(handle);
  }
  decltype(auto) await_resume() {
    ContextAccess::setCurrent(*context_);
    return inner_.await_resume();
  }

 private:
  Inner inner_;
  const Context* context_;
};

// What every coroutine type of the runtime shares: a lazy start and a context
// that is made current on every resumption.
class PromiseBase {
 public:
  struct InitialAwaiter {
    PromiseBase* promise;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const noexcept { ContextAccess::setCurrent(promise->context_); }
  };

  InitialAwaiter initial_suspend() noexcept { return {this}; }

  template <class A>
  auto await_transform(A&& awaitable) {
    using R = decltype(awaiterOf(std::forward<A>(awaitable)));
    return ContextRestoringAwaiter<R>(awaiterOf(std::forward<A>(awaitable)), &context_);
  }

  // Called when the coroutine starts; ignored once a context was pinned.
  void adoptContext(const Context& context) {
    if (!pinned_) context_ = context;
  }
  void pinContext(Context context) {
    context_ = std::move(context);
    pinned_ = true;
  }
  const Context& context() const { return context_; }

 private:
  Context context_;
  bool pinned_ = false;
};

template <class T>
class TaskPromise;

template <class T>
class TaskReturn {
 public:
  void return_value(T value) { result_.setValue(std::move(value)); }

 protected:
  Result<T> result_;
};

template <>
class TaskReturn<void> {
 public:
  void return_void() { result_.setValue(); }

 protected:
  Result<void> result_;
};

template <class T>
class TaskPromise : public PromiseBase, public TaskReturn<T> {
 public:
  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<TaskPromise> handle) const noexcept {
      std::coroutine_handle<> next = handle.promise().continuation_;
      if (next) continueWith(next);
    }
    void await_resume() const noexcept {}
  };

  Task<T> get_return_object() noexcept;
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { this->result_.setException(std::current_exception()); }

  void setContinuation(std::coroutine_handle<> continuation) { continuation_ = continuation; }
  T takeResult() { return this->result_.take(); }
  // Set when the task is first awaited; a second awaiter would resume the
  // body from a wait it has not finished.
  bool markAwaited() { return std::exchange(awaited_, true); }

 private:
  std::coroutine_handle<> continuation_;
  bool awaited_ = false;
};

template <class T>
class TaskAwaiter {
 public:
  explicit TaskAwaiter(std::coroutine_handle<TaskPromise<T>> handle) : handle_(handle) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().setContinuation(awaiting);
    handle_.promise().adoptContext(Context::current());
    continueWith(handle_);
  }
  T await_resume() { return handle_.promise().takeResult(); }

 private:
  std::coroutine_handle<TaskPromise<T>> handle_;
};

struct TaskAccess;

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using value_type = T;

  // An empty task; awaiting it throws std::logic_error.
  Task() noexcept = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool valid() const noexcept { return static_cast<bool>(handle_); }

  // Starts the task and waits for it. A task can be awaited once: awaiting it
  // again while it runs is a programming error (an assertion in debug
  // builds, std::logic_error otherwise), and after it finished std::logic_error.
  detail::TaskAwaiter<T> operator co_await() & { return awaiter(); }
  detail::TaskAwaiter<T> operator co_await() && { return awaiter(); }

 private:
  friend promise_type;
  friend struct detail::TaskAccess;

  explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}

  detail::TaskAwaiter<T> awaiter() {
    if (!handle_) throw std::logic_error("An empty Task was awaited.");
    if (handle_.done()) throw std::logic_error("A finished Task was awaited again.");
    if (handle_.promise().markAwaited()) {
      assert(!"A Task was awaited again while it was still running.");
      throw std::logic_error("A Task was awaited again while it was still running.");
    }
    return detail::TaskAwaiter<T>(handle_);
  }

  void reset() noexcept {
    if (handle_) std::exchange(handle_, {}).destroy();
  }

  std::coroutine_handle<promise_type> handle_;
};

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

struct TaskAccess {
  template <class T>
  static void pinContext(Task<T>& task, Context context) {
    if (!task.handle_) throw std::logic_error("An empty Task was given a context.");
    task.handle_.promise().pinContext(std::move(context));
  }
};

}  // namespace detail
}  // namespace qv
