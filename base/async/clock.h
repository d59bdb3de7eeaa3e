// Clock: where code that stores or compares wall-clock instants reads the
// time (UTC microseconds). Injected through constructors, so tests control it.
#pragma once

#include "base/time/instant.h"

namespace qv {

class Scheduler;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

// The real wall clock.
class SystemClock final : public Clock {
 public:
  static SystemClock& instance();
  Instant now() const override;
};

// A clock that moves only when told to; independent of any scheduler.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Instant start) : now_(start) {}

  Instant now() const override { return now_; }
  void set(Instant instant) { now_ = instant; }
  void advance(Duration by) { now_ += by; }

 private:
  Instant now_;
};

// Follows a scheduler's time (normally a VirtualScheduler's) plus an offset
// that tests shift to simulate a wall clock that drifts or jumps while timers
// keep their own time.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(const Scheduler& scheduler) : scheduler_(scheduler) {}

  Instant now() const override;
  Duration offset() const { return offset_; }
  void setOffset(Duration offset) { offset_ = offset; }
  void shift(Duration by) { offset_ += by; }

 private:
  const Scheduler& scheduler_;
  Duration offset_{0};
};

}  // namespace qv
