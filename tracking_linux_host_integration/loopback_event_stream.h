// The event stream of one loopback connection: a single listener, events
// kept until it attaches (up to a bound, so a service pushing events while
// nobody listens cannot grow memory without end), then one error or the end.
// All on the loop; delivery is synchronous.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "tracking_contracts/errors.h"

namespace qv::tracking {

template <class T>
struct LoopbackStreamListener {
  std::function<void(const T&)> onEvent;
  // A StateError whose message is the reason the connection ended.
  std::function<void(std::exception_ptr)> onError{};
  std::function<void()> onDone{};
};

// Detaches the listener when cancelled or destroyed; what arrives later is
// dropped.
class [[nodiscard]] LoopbackStreamSubscription {
 public:
  LoopbackStreamSubscription() = default;
  explicit LoopbackStreamSubscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  LoopbackStreamSubscription(LoopbackStreamSubscription&& other) noexcept
      : cancel_(std::exchange(other.cancel_, {})) {}
  LoopbackStreamSubscription& operator=(LoopbackStreamSubscription&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, {});
    }
    return *this;
  }
  LoopbackStreamSubscription(const LoopbackStreamSubscription&) = delete;
  LoopbackStreamSubscription& operator=(const LoopbackStreamSubscription&) = delete;
  ~LoopbackStreamSubscription() { cancel(); }

  void cancel() {
    if (auto cancel = std::exchange(cancel_, {})) cancel();
  }

 private:
  std::function<void()> cancel_;
};

template <class T>
class LoopbackEventStream {
 public:
  // At most `maxKept` events, together of at most `maxKeptBytes` (as the
  // producer weighs them), are kept while nobody listens.
  LoopbackEventStream(std::size_t maxKept, std::size_t maxKeptBytes)
      : state_(std::make_shared<State>(maxKept, maxKeptBytes)) {}

  // Hands the kept events, and an end that already came, to `listener`
  // before it returns, then every later one as it comes. StateError on a
  // second listen.
  LoopbackStreamSubscription listen(LoopbackStreamListener<T> listener) {
    State& state = *state_;
    if (state.listened) throw StateError("Stream has already been listened to.");
    state.listened = true;
    state.listener = std::move(listener);
    state.attached = true;
    while (!state.kept.empty() && state.attached) {
      T event = std::move(state.kept.front());
      state.kept.pop_front();
      deliver(state, event);
    }
    state.keptBytes = 0;
    if (state.ended) finish(state);
    std::weak_ptr<State> weak = state_;
    return LoopbackStreamSubscription([weak] {
      if (auto alive = weak.lock()) {
        alive->attached = false;
        alive->listener = {};
      }
    });
  }

  // False, keeping nothing, when no listener is attached and the bound is
  // reached; the producer then ends the stream. Ignored after the end.
  bool add(T event, std::size_t bytes) {
    State& state = *state_;
    if (state.ended) return true;
    if (!state.listened) {
      if (state.kept.size() >= state.maxKept || state.keptBytes + bytes > state.maxKeptBytes) return false;
      state.kept.push_back(std::move(event));
      state.keptBytes += bytes;
      return true;
    }
    deliver(state, event);
    return true;
  }

  // Ends the stream with a StateError carrying `reason`, or without an
  // error. Only the first end counts.
  void fail(const std::string& reason) { end(std::make_exception_ptr(StateError(reason))); }
  void close() { end(nullptr); }
  bool isEnded() const { return state_->ended; }

 private:
  struct State {
    State(std::size_t kept, std::size_t bytes) : maxKept(kept), maxKeptBytes(bytes) {}
    std::size_t maxKept;
    std::size_t maxKeptBytes;
    std::deque<T> kept{};
    std::size_t keptBytes = 0;
    LoopbackStreamListener<T> listener{};
    bool listened = false;
    bool attached = false;
    bool ended = false;
    bool finished = false;
    std::exception_ptr error{};
  };

  void end(std::exception_ptr error) {
    State& state = *state_;
    if (state.ended) return;
    state.ended = true;
    state.error = std::move(error);
    if (state.listened) finish(state);
  }

  static void deliver(State& state, const T& event) {
    if (!state.attached) return;
    auto onEvent = state.listener.onEvent;
    if (onEvent) onEvent(event);
  }

  static void finish(State& state) {
    if (state.finished) return;
    state.finished = true;
    if (!state.attached) return;
    LoopbackStreamListener<T> listener = std::exchange(state.listener, {});
    state.attached = false;
    if (state.error && listener.onError) listener.onError(state.error);
    if (listener.onDone) listener.onDone();
  }

  std::shared_ptr<State> state_;
};

}  // namespace qv::tracking
