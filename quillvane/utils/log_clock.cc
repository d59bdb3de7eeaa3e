#include "quillvane/utils/log_clock.h"

namespace qv {

LogClock& LogClock::process() {
  // Never destroyed, so a logger used during exit still has its clock.
  static LogClock* clock = new LogClock(SystemClock::instance());
  return *clock;
}

void LogClock::markFileLoggerCreated() {
  std::lock_guard lock(mutex_);
  if (!start_) start_ = clock_.now();
}

Duration LogClock::elapsedAt(Instant at) const {
  std::lock_guard lock(mutex_);
  if (!start_ || at < *start_) return Duration(0);
  return at - *start_;
}

}  // namespace qv
