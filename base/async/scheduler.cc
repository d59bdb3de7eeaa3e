#include "base/async/scheduler.h"

#include "base/async/glib_scheduler.h"

namespace qv {

Scheduler* Scheduler::installed_ = nullptr;

Scheduler& Scheduler::current() {
  return installed_ != nullptr ? *installed_ : GlibScheduler::instance();
}

ScopedScheduler::ScopedScheduler(Scheduler& scheduler) : previous_(Scheduler::installed_) {
  Scheduler::installed_ = &scheduler;
}

ScopedScheduler::~ScopedScheduler() { Scheduler::installed_ = previous_; }

}  // namespace qv
