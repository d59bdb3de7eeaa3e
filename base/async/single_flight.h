// SingleFlight<K, T>: at most one call in flight per key. The first run(key,
// start) starts start() (a callable returning Task<T>) as a detached task; every
// run() for the same key while it is in flight, the first included, waits for
// that one call and gets a copy of its result or its exception. Once the call
// has finished, the key is free and the next run() starts a new call.
// Cancelling a waiter does not stop the call; the call runs under the first
// caller's context. Tasks from run() may outlive the SingleFlight.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/async/completer.h"
#include "base/async/detach.h"
#include "base/async/task.h"

namespace qv {

template <class K, class T>
class SingleFlight {
 public:
  template <class F>
  Task<T> run(K key, F start) {
    return join(state_, std::move(key), std::move(start));
  }

  bool isRunning(const K& key) const { return state_->flights.contains(key); }

 private:
  struct Flight {
    Completer<T> completer;
  };
  struct State {
    std::map<K, std::shared_ptr<Flight>> flights;
  };

  template <class F>
  static Task<T> join(std::shared_ptr<State> state, K key, F start) {
    auto found = state->flights.find(key);
    if (found != state->flights.end()) co_return co_await found->second->completer.future();
    auto flight = std::make_shared<Flight>();
    Task<T> result = flight->completer.future();
    state->flights.emplace(key, flight);
    detach(fly(state, std::move(key), flight, std::move(start)));
    co_return co_await std::move(result);
  }

  template <class F>
  static Task<void> fly(std::shared_ptr<State> state, K key, std::shared_ptr<Flight> flight, F start) {
    detail::Result<T> outcome;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await start();
        outcome.setValue();
      } else {
        outcome.setValue(co_await start());
      }
    } catch (...) {
      outcome.setException(std::current_exception());
    }
    // Free the key before anyone sees the result, so a caller that reacts to
    // it by calling again starts a fresh call.
    auto current = state->flights.find(key);
    if (current != state->flights.end() && current->second == flight) state->flights.erase(current);
    if (outcome.failed()) {
      flight->completer.fail(outcome.error());
    } else if constexpr (std::is_void_v<T>) {
      flight->completer.complete();
    } else {
      flight->completer.complete(outcome.take());
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qv
