#include <gtest/gtest.h>

#include "base/async/combinators.h"
#include "base/async/completer.h"
#include "base/async/run.h"
#include "base/async/sleep.h"

namespace qv {
namespace {

Task<int> answer() { co_return 42; }
Task<int> later() {
  co_await sleepFor(std::chrono::seconds(1));
  co_return co_await answer();
}

TEST(Smoke, Runs) {
  VirtualScheduler scheduler;
  EXPECT_EQ(runTaskVirtual(scheduler, later()), 42);
  auto r = runTaskVirtual(scheduler, whenAny(later(), answer()));
  EXPECT_EQ(r.index, 1u);
  EXPECT_EQ(scheduler.pendingTimerCount(), 0u);
}

}  // namespace
}  // namespace qv
