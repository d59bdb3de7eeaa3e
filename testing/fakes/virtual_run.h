// Drives one task on a VirtualScheduler while real I/O (an HTTP worker, a
// loopback server) runs beside it: what the worker posts runs as it comes,
// and virtual time moves only when the test says, so a time limit can be
// shown to fire while the peer really keeps silent.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "base/async/join.h"
#include "base/async/task.h"
#include "base/async/virtual_scheduler.h"

namespace qv::test {

template <class T>
class VirtualRun {
 public:
  VirtualRun(VirtualScheduler& scheduler, Task<T> task) : use_(scheduler), scheduler_(scheduler) {
    runners_.push_back(detail::makeRunner(std::move(task), slot_, state_, 0));
    runners_.front().start();
    scheduler_.runUntilIdle();
  }
  ~VirtualRun() {
    // Cancels what still runs; its transfers end and post once more.
    runners_.clear();
    scheduler_.runUntilIdle();
  }

  bool done() const { return state_.done; }

  // Runs arriving posts until `condition` holds (real time, at most `limit`).
  void pumpUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      scheduler_.runUntilIdle();
      if (condition()) return;
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("The awaited condition never held.");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  void advance(Duration by) {
    scheduler_.advance(by);
    scheduler_.runUntilIdle();
  }

  // Waits for the task's end and gives its value or rethrows its failure.
  T result() {
    pumpUntil([this] { return done(); });
    return slot_.take();
  }

 private:
  ScopedScheduler use_;
  VirtualScheduler& scheduler_;
  detail::JoinState state_{detail::JoinState::Mode::First, 1};
  detail::Result<T> slot_;
  std::vector<detail::JoinRunner> runners_;
};

}  // namespace qv::test
