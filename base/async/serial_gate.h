// SerialGate: an asynchronous FIFO mutex for the loop. acquire() gives a Guard
// once every earlier holder and waiter is done; on release the gate passes
// straight to the next waiter (resumed through a post), so nobody overtakes.
// The Guard releases on destruction, also when its holder throws or is
// cancelled; a cancelled waiter leaves the queue. Tasks from acquire() and
// run() keep the gate's state alive, so they may outlive the SerialGate.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/async/task.h"

namespace qv {

namespace detail {
struct SerialGateState;
}  // namespace detail

class SerialGate {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept : state_(std::exchange(other.state_, {})) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    // Releases early; idempotent.
    void release() noexcept;

   private:
    friend struct detail::SerialGateState;
    explicit Guard(std::shared_ptr<detail::SerialGateState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::SerialGateState> state_;
  };

  SerialGate();
  ~SerialGate();
  SerialGate(const SerialGate&) = delete;
  SerialGate& operator=(const SerialGate&) = delete;

  Task<Guard> acquire();

  // Runs body() (a callable returning a Task) while holding the gate; its
  // result or exception is passed on.
  template <class F>
  std::invoke_result_t<F&> run(F body) {
    return runHolding(acquire(), std::move(body));
  }

  bool isLocked() const;
  std::size_t waiterCount() const;

 private:
  template <class F>
  static std::invoke_result_t<F&> runHolding(Task<Guard> acquiring, F body) {
    Guard guard = co_await std::move(acquiring);
    co_return co_await body();
  }

  std::shared_ptr<detail::SerialGateState> state_;
};

}  // namespace qv
