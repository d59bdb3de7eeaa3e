// ReplaySubject<T>: a replaying stream that can be closed, as the state
// holders' streams are at disposal. Before its first value it replays
// nothing; after close() it takes no value and replays nothing more to new
// listeners.
#pragma once

#include <functional>
#include <utility>

#include "base/async/stream.h"

namespace qv {

template <class T>
class ReplaySubject {
 public:
  ReplaySubject() = default;
  explicit ReplaySubject(T seed) : stream_(std::move(seed)) {}

  bool isClosed() const { return closed_; }
  bool hasValue() const { return stream_.hasValue(); }
  const T& value() const { return stream_.value(); }

  Subscription listen(std::function<void(const T&)> onValue) {
    if (closed_) return {};
    return stream_.listen(std::move(onValue));
  }
  // Ignored once closed.
  void add(T value) {
    if (!closed_) stream_.add(std::move(value));
  }
  void close() { closed_ = true; }

 private:
  BehaviorStream<T> stream_;
  bool closed_ = false;
};

}  // namespace qv
