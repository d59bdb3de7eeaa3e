// GlibScheduler: the Scheduler of the program, on the default GLib main
// context and real time. Timers are GLib timeout sources (millisecond
// resolution, rounded up; long waits are armed in steps); posts go through one FIFO queue drained by an idle
// source at default priority. An exception escaping a callback is written to
// standard error; it cannot travel through GLib.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "base/async/scheduler.h"

namespace qv {

class GlibScheduler final : public Scheduler {
 public:
  // The one instance, bound to g_main_context_default(); it lives for the
  // whole process.
  static GlibScheduler& instance();

  Instant now() const override;
  TimerHandle schedule(Duration delay, std::function<void()> fn) override;
  TimerHandle schedulePeriodic(Duration period, std::function<void()> fn) override;
  void post(std::function<void()> fn) override;

 private:
  GlibScheduler() = default;

  TimerHandle addTimer(Duration delay, Duration period, std::function<void()> fn);
  static int drainPosts(void* self);
  void runPosts();

  std::mutex mutex_;
  std::deque<std::function<void()>> posts_;
  bool drainScheduled_ = false;
};

}  // namespace qv
