// Runs an asynchronous computation up to three times: after the first failure
// it waits 2 s, after the second 5 s; the third failure reaches the caller
// unchanged. The waits are timers of Scheduler::current().
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include "base/async/sleep.h"
#include "base/async/task.h"

namespace qv {

namespace detail {

inline constexpr Duration kRetryDelays[] = {std::chrono::seconds(2), std::chrono::seconds(5)};

}  // namespace detail

// `computation` is called once per run and returns the Task to await.
template <class Computation, class T = typename std::invoke_result_t<Computation&>::value_type>
Task<T> retryWithBackoff(Computation computation) {
  for (Duration delay : detail::kRetryDelays) {
    std::exception_ptr failure;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await computation();
        co_return;
      } else {
        co_return co_await computation();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    co_await sleepFor(delay);
  }
  co_return co_await computation();
}

}  // namespace qv
