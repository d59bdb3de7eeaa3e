#include "base/async/clock.h"

#include <glib.h>

#include "base/async/scheduler.h"

namespace qv {

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

Instant SystemClock::now() const { return Instant::fromMicros(g_get_real_time()); }

Instant VirtualClock::now() const { return scheduler_.now() + offset_; }

}  // namespace qv
