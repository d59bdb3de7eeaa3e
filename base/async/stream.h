// Streams of values on the loop thread. Emission is synchronous: add() calls
// every listener before it returns, in subscription order, each with the
// value given to that add().
//
// EventStream<T>: delivers each event to the listeners present at the time.
// BehaviorStream<T>: also holds the latest value and replays it to a new
//   listener inside listen(), before listen() returns.
// next() waits for the next value added after the waiting task started; it
// fails with BrokenPromiseError if the stream is destroyed first.
// Change and value notifiers for screens live in notifier.h.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/async/completer.h"
#include "base/async/notifier.h"
#include "base/async/subscription.h"
#include "base/async/task.h"

namespace qv {

namespace detail {

template <class T>
Task<T> nextValue(std::shared_ptr<ListenerList<T>> listeners) {
  Completer<T> completer;
  Task<T> value = completer.future();
  // Only the listener holds the completer, so the stream's end breaks the wait.
  Subscription subscription = listeners->add([completer = std::move(completer)](const T& v) mutable {
    if (!completer.isCompleted()) completer.complete(v);
  });
  listeners.reset();
  co_return co_await std::move(value);
}

}  // namespace detail

template <class T>
class EventStream {
 public:
  EventStream() = default;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  Subscription listen(std::function<void(const T&)> onEvent) { return listeners_->add(std::move(onEvent)); }
  void add(T event) { listeners_->notify(event); }
  Task<T> next() { return detail::nextValue(listeners_); }
  bool hasListener() const { return !listeners_->empty(); }

 private:
  std::shared_ptr<detail::ListenerList<T>> listeners_ = std::make_shared<detail::ListenerList<T>>();
};

template <class T>
class BehaviorStream {
 public:
  // No value until the first add().
  BehaviorStream() = default;
  explicit BehaviorStream(T initial) : value_(std::move(initial)) {}
  BehaviorStream(const BehaviorStream&) = delete;
  BehaviorStream& operator=(const BehaviorStream&) = delete;

  bool hasValue() const { return value_.has_value(); }
  // The latest value; std::logic_error before the first one.
  const T& value() const {
    if (!value_) throw std::logic_error("The stream has no value yet.");
    return *value_;
  }

  Subscription listen(std::function<void(const T&)> onValue) {
    if (!value_) return listeners_->add(std::move(onValue));
    const T replay = *value_;
    return listeners_->addAndCall(std::move(onValue), replay);
  }
  void add(T value) {
    value_ = value;
    listeners_->notify(value);
  }
  Task<T> next() { return detail::nextValue(listeners_); }
  bool hasListener() const { return !listeners_->empty(); }

 private:
  std::optional<T> value_;
  std::shared_ptr<detail::ListenerList<T>> listeners_ = std::make_shared<detail::ListenerList<T>>();
};

}  // namespace qv
