// Where log lines read their time: a wall clock, the zone for the time of day
// (the local zone unless one is given), and the start instant from which the
// elapsed column counts. The start is taken when the first file logger on this
// clock is created and never moves afterwards. process() is the program's one
// clock; tests make their own over a fake clock.
#pragma once

#include <mutex>
#include <optional>

#include "base/async/clock.h"
#include "base/time/time_zone.h"

namespace qv {

class LogClock {
 public:
  explicit LogClock(const Clock& clock, std::optional<TimeZone> zone = std::nullopt)
      : clock_(clock), zone_(std::move(zone)) {}

  // Over the system clock in the local zone.
  static LogClock& process();

  Instant now() const { return clock_.now(); }
  TimeZone zone() const { return zone_ ? *zone_ : TimeZone::local(); }

  // Fixes the start at the first call; later calls change nothing.
  void markFileLoggerCreated();
  // Time since the start (zero before it, and when the clock went back).
  Duration elapsedAt(Instant at) const;

 private:
  const Clock& clock_;
  std::optional<TimeZone> zone_;
  mutable std::mutex mutex_;
  std::optional<Instant> start_;
};

}  // namespace qv
