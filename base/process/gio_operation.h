// detail: awaiting one GIO asynchronous operation from a task. The operation's
// callback runs on the GLib main context; `finish` runs inside it (as GIO
// requires) and turns the result into a value or an exception. A task
// destroyed while waiting cancels the operation; the callback then only
// cleans up. `finish` must not refer to the awaiting frame.
#pragma once

#include <gio/gio.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/async/task.h"

namespace qv::detail {

template <class T>
struct GObjectUnref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

// Takes ownership of a GError and gives its message.
inline std::string takeErrorMessage(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return message;
}

template <class T>
class GioOperation {
 public:
  using Start = void (*)(void* context, GCancellable*, GAsyncReadyCallback, gpointer);
  using Finish = T (*)(GObject* source, GAsyncResult* result);

  // `start(context, cancellable, callback, user_data)` begins the operation.
  // A given `cancellable` is shared: cancelling it ends this operation too.
  // `keepAlive` is held until GIO is done with the operation (its buffers).
  GioOperation(Start start, void* context, Finish finish, GCancellable* cancellable = nullptr,
               std::shared_ptr<const void> keepAlive = nullptr)
      : state_(std::make_shared<State>()), start_(start), context_(context) {
    state_->finish = finish;
    state_->keepAlive = std::move(keepAlive);
    state_->cancellable.reset(cancellable != nullptr ? G_CANCELLABLE(g_object_ref(cancellable))
                                                     : g_cancellable_new());
  }
  GioOperation(GioOperation&&) = default;
  ~GioOperation() {
    if (state_ && state_->started && !state_->finished) {
      state_->abandoned = true;
      g_cancellable_cancel(state_->cancellable.get());
    }
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle) {
    state_->waiter = handle;
    state_->started = true;
    start_(context_, state_->cancellable.get(), &GioOperation::done,
           new std::shared_ptr<State>(state_));
  }
  T await_resume() {
    if (state_->error) std::rethrow_exception(state_->error);
    return std::move(*state_->value);
  }

 private:
  struct State {
    Finish finish = nullptr;
    std::shared_ptr<const void> keepAlive;
    GObjectPtr<GCancellable> cancellable;
    std::coroutine_handle<> waiter;
    bool started = false;
    bool finished = false;
    bool abandoned = false;
    std::optional<T> value;
    std::exception_ptr error;
  };

  static void done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<State>> holder(static_cast<std::shared_ptr<State>*>(data));
    State& state = **holder;
    state.finished = true;
    try {
      state.value.emplace(state.finish(source, result));
    } catch (...) {
      state.error = std::current_exception();
    }
    if (!state.abandoned) resumeFrom(state.waiter);
  }

  std::shared_ptr<State> state_;
  Start start_;
  void* context_;
};

}  // namespace qv::detail
