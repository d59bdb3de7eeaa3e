// Completer<T>: the producer side of a result that tasks await. Copies share
// one result. future() may be called any number of times; each returned task
// waits for the same result (T is copied to every waiter, an exception is
// rethrown in every waiter). Waiters resume asynchronously (a post), never
// inside complete(). Completing or failing a second time throws
// AlreadyCompletedError. When the last copy is destroyed uncompleted, the
// result fails with BrokenPromiseError, so no waiter is left hanging; hand
// waiting tasks future(), not a copy of the Completer, or that copy keeps the
// result open.
#pragma once

#include <exception>
#include <memory>
#include <utility>

#include "base/async/shared_result.h"
#include "base/async/task.h"

namespace qv {

namespace detail {

template <class T>
class CompleterBase {
 public:
  CompleterBase() : owner_(std::make_shared<Owner>()) {}

  Task<T> future() const { return awaitResult(owner_->state); }
  void fail(std::exception_ptr error) { owner_->state->setException(std::move(error)); }
  bool isCompleted() const { return owner_->state->isCompleted(); }

 protected:
  SharedResult<T>& state() const { return *owner_->state; }

 private:
  // Exists once per completer and its copies; the awaiting tasks hold only
  // the SharedResult, so the owner's end tells that no one can complete it.
  struct Owner {
    std::shared_ptr<SharedResult<T>> state = std::make_shared<SharedResult<T>>();
    ~Owner() {
      if (state->isCompleted()) return;
      try {
        state->setException(std::make_exception_ptr(BrokenPromiseError()));
      } catch (...) {
        // Out of memory while failing an abandoned result: nothing better to do.
      }
    }
  };

  static Task<T> awaitResult(std::shared_ptr<SharedResult<T>> state) {
    co_return co_await typename SharedResult<T>::Awaiter(std::move(state));
  }

  std::shared_ptr<Owner> owner_;
};

}  // namespace detail

template <class T>
class Completer : public detail::CompleterBase<T> {
 public:
  void complete(T value) { this->state().setValue(std::move(value)); }
};

template <>
class Completer<void> : public detail::CompleterBase<void> {
 public:
  void complete() { this->state().setValue(); }
};

}  // namespace qv
