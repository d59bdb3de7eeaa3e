// How long a capture host waits before it starts a failed peer again: 2 s
// after the first failure, twice as long after each failure that follows a
// short run, at most 5 minutes; a peer that ran for 5 minutes before it
// failed starts the series again at 2 s. A helper that exits at once is so
// started a few dozen times an hour instead of every 2 s.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/time/instant.h"

namespace qv::tracking {

class RestartBackoff {
 public:
  static constexpr std::chrono::seconds kFirstDelay{2};
  static constexpr std::chrono::minutes kCeiling{5};
  static constexpr std::chrono::minutes kHealthyStretch{5};

  // The peer's capture began to run at `at`.
  void running(Instant at) { running_since_ = at; }

  // The wait before the next start, for a failure at `now`.
  Duration next(Instant now) {
    if (running_since_ && now - *running_since_ >= std::chrono::duration_cast<Duration>(kHealthyStretch)) {
      short_runs_ = 0;
    }
    running_since_.reset();
    const Duration ceiling = std::chrono::duration_cast<Duration>(kCeiling);
    Duration delay = std::chrono::duration_cast<Duration>(kFirstDelay);
    for (int doubling = 0; doubling < short_runs_ && delay < ceiling; ++doubling) delay *= 2;
    short_runs_ = std::min(short_runs_ + 1, 64);
    return std::min(delay, ceiling);
  }

 private:
  int short_runs_ = 0;
  std::optional<Instant> running_since_;
};

}  // namespace qv::tracking
