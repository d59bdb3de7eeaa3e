#include "base/async/run.h"

#include <glib.h>

#include "base/async/errors.h"

namespace qv::detail {

void iterateMainContext() { g_main_context_iteration(nullptr, TRUE); }

void driveVirtual(VirtualScheduler& scheduler, const bool& done, Duration horizon) {
  const Instant deadline = scheduler.now() + horizon;
  scheduler.runUntilIdle();
  while (!done) {
    if (scheduler.waitForExpectedPosts()) {
      scheduler.runUntilIdle();
      continue;
    }
    const auto next = scheduler.nextTimerDue();
    if (!next) throw TaskStalledError("The task cannot complete: nothing is left that could wake it.");
    if (*next > deadline) {
      throw TaskStalledError("The task did not complete within the virtual time limit.");
    }
    scheduler.advance(*next - scheduler.now());
  }
}

}  // namespace qv::detail
