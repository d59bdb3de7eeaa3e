// Drivers for tests and tools: run one task to completion from plain code and
// return its value (or rethrow its exception). Not for use inside the running
// program's loop callbacks.
#pragma once

#include <chrono>
#include <utility>
#include <vector>

#include "base/async/glib_scheduler.h"
#include "base/async/join.h"
#include "base/async/task.h"
#include "base/async/virtual_scheduler.h"

namespace qv {

namespace detail {

void iterateMainContext();
void driveVirtual(VirtualScheduler& scheduler, const bool& done, Duration horizon);

}  // namespace detail

// Drives the default GLib main context (with GlibScheduler as current) until
// the task completes.
template <class T>
T runTask(Task<T> task) {
  ScopedScheduler use(GlibScheduler::instance());
  detail::JoinState state(detail::JoinState::Mode::First, 1);
  detail::Result<T> slot;
  std::vector<detail::JoinRunner> runners;
  runners.push_back(detail::makeRunner(std::move(task), slot, state, 0));
  runners.front().start();
  while (!state.done) detail::iterateMainContext();
  runners.clear();
  return slot.take();
}

// Runs the task with `scheduler` as current, jumping virtual time from timer
// to timer as long as the task waits. Throws TaskStalledError when nothing
// can wake the task any more, or when it is still waiting after `horizon` of
// virtual time; the task is cancelled then.
template <class T>
T runTaskVirtual(VirtualScheduler& scheduler, Task<T> task,
                 Duration horizon = std::chrono::hours(24 * 7)) {
  ScopedScheduler use(scheduler);
  detail::JoinState state(detail::JoinState::Mode::First, 1);
  detail::Result<T> slot;
  std::vector<detail::JoinRunner> runners;
  runners.push_back(detail::makeRunner(std::move(task), slot, state, 0));
  runners.front().start();
  detail::driveVirtual(scheduler, state.done, horizon);
  runners.clear();
  return slot.take();
}

}  // namespace qv
