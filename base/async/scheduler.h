// Scheduler: the event loop's timers and posted work, on real time in the
// program (GlibScheduler) and on virtual time in tests (VirtualScheduler).
// Everything but post() is called on the loop thread; callbacks run there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/async/timer_handle.h"
#include "base/time/instant.h"

namespace qv {

class Scheduler {
 public:
  virtual ~Scheduler() = default;

  // The scheduler's time (UTC): real time, or virtual time in tests.
  virtual Instant now() const = 0;

  // Runs fn once after delay (a negative delay counts as zero). Callbacks
  // never run inside the call that scheduled them. A delay of Duration::max()
  // means no limit: the timer stays active until cancelled and never fires;
  // so does one whose due time lies beyond what an Instant can hold.
  virtual TimerHandle schedule(Duration delay, std::function<void()> fn) = 0;
  // Runs fn every period (period > 0, else std::invalid_argument), first
  // after one period, until the handle is cancelled.
  virtual TimerHandle schedulePeriodic(Duration period, std::function<void()> fn) = 0;

  // Runs fn soon on the loop thread, after the current callback returns; posts
  // run in FIFO order. Thread-safe: background threads hand results back here.
  virtual void post(std::function<void()> fn) = 0;

  // Work off the loop that will post() exactly once later announces it with
  // expectPost() and then posts with postExpected(), so a virtual run waits
  // for it instead of reporting a stall. Both are thread-safe.
  virtual void expectPost() {}
  virtual void postExpected(std::function<void()> fn) { post(std::move(fn)); }

  // The ambient scheduler of the loop thread: GlibScheduler::instance()
  // unless a ScopedScheduler installed another.
  static Scheduler& current();

 private:
  friend class ScopedScheduler;
  static Scheduler* installed_;
};

// Installs a scheduler as Scheduler::current() for a scope (tests, drivers)
// and restores the previous one on exit. Scopes nest.
namespace detail {

// The time `delay` after `from` (both in microseconds), or none when the
// delay is no limit or the sum overflows.
inline std::optional<std::int64_t> dueAfter(std::int64_t from, Duration delay) {
  std::int64_t due = 0;
  if (delay == Duration::max() || __builtin_add_overflow(from, delay.count(), &due)) return std::nullopt;
  return due;
}

}  // namespace detail

class ScopedScheduler {
 public:
  explicit ScopedScheduler(Scheduler& scheduler);
  ~ScopedScheduler();

  ScopedScheduler(const ScopedScheduler&) = delete;
  ScopedScheduler& operator=(const ScopedScheduler&) = delete;

 private:
  Scheduler* previous_;
};

}  // namespace qv
