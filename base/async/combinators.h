// Waiting on several tasks at once. The tasks run interleaved on the loop,
// started in order; a task that finishes during its start ends a race before
// the later ones start (they never run).
//
// whenAny: the first task to finish wins, with its value or its exception;
//   every other task is cancelled (destroyed at its suspension point: its
//   timers are removed, its waits unregistered) before whenAny returns.
// whenAll: waits for every task; the values come back in the tasks' order. If
//   any failed, the first failure in completion order is rethrown once all
//   have finished.
// withTimeout: the task's result, or TimeoutError once `limit` has passed on
//   Scheduler::current(), in which case the task is cancelled.
// Cancelling the combined task cancels all of its tasks.
#pragma once

#include <concepts>
#include <cstddef>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async/errors.h"
#include "base/async/join.h"
#include "base/async/sleep.h"
#include "base/async/task.h"

namespace qv {

template <class T>
struct AnyResult {
  std::size_t index;
  T value;
};

template <>
struct AnyResult<void> {
  std::size_t index;
};

template <class T>
Task<AnyResult<T>> whenAny(std::vector<Task<T>> tasks) {
  if (tasks.empty()) throw std::invalid_argument("whenAny needs at least one task.");
  detail::JoinState state(detail::JoinState::Mode::First, tasks.size());
  std::vector<detail::Result<T>> slots(tasks.size());
  std::vector<detail::JoinRunner> runners;
  runners.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    runners.push_back(detail::makeRunner(std::move(tasks[i]), slots[i], state, i));
  }
  co_await detail::JoinAwaiter(state, runners);
  runners.clear();
  const std::size_t winner = state.winner;
  if constexpr (std::is_void_v<T>) {
    slots[winner].take();
    co_return AnyResult<void>{winner};
  } else {
    co_return AnyResult<T>{winner, slots[winner].take()};
  }
}

template <class T, class... Rest>
  requires(std::same_as<T, Rest> && ...)
Task<AnyResult<T>> whenAny(Task<T> first, Task<Rest>... rest) {
  std::vector<Task<T>> tasks;
  tasks.reserve(1 + sizeof...(rest));
  tasks.push_back(std::move(first));
  (tasks.push_back(std::move(rest)), ...);
  return whenAny(std::move(tasks));
}

template <class T>
auto whenAll(std::vector<Task<T>> tasks) -> Task<std::conditional_t<std::is_void_v<T>, void, std::vector<T>>> {
  detail::JoinState state(detail::JoinState::Mode::All, tasks.size());
  std::vector<detail::Result<T>> slots(tasks.size());
  std::vector<detail::JoinRunner> runners;
  runners.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    runners.push_back(detail::makeRunner(std::move(tasks[i]), slots[i], state, i));
  }
  co_await detail::JoinAwaiter(state, runners);
  runners.clear();
  if (state.firstFailure != detail::JoinState::kNone) slots[state.firstFailure].take();
  if constexpr (!std::is_void_v<T>) {
    std::vector<T> values;
    values.reserve(slots.size());
    for (auto& slot : slots) values.push_back(slot.take());
    co_return values;
  }
}

template <class T>
Task<T> withTimeout(Task<T> task, Duration limit) {
  detail::JoinState state(detail::JoinState::Mode::First, 2);
  detail::Result<T> outcome;
  detail::Result<void> elapsed;
  std::vector<detail::JoinRunner> runners;
  runners.push_back(detail::makeRunner(std::move(task), outcome, state, 0));
  runners.push_back(detail::makeRunner(sleepFor(limit), elapsed, state, 1));
  co_await detail::JoinAwaiter(state, runners);
  runners.clear();
  if (state.winner == 1) throw TimeoutError();
  co_return outcome.take();
}

}  // namespace qv
