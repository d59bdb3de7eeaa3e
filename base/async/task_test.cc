#include "base/async/task.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/async/virtual_scheduler.h"
#include "base/async/test_error.h"

namespace qv {
namespace {

using std::chrono::seconds;

Task<void> record(std::vector<std::string>& log, std::string name, bool sleep) {
  log.push_back(name + " begins");
  if (sleep) co_await sleepFor(seconds(1));
  log.push_back(name + " ends");
}

Task<void> outer(std::vector<std::string>& log, bool sleep) {
  log.push_back("outer begins");
  co_await record(log, "first", sleep);
  log.push_back("between");
  co_await record(log, "second", sleep);
  log.push_back("outer ends");
}

TEST(Task, ContinuationsRunInProgramOrder) {
  for (bool sleep : {false, true}) {
    VirtualScheduler scheduler;
    std::vector<std::string> log;
    runTaskVirtual(scheduler, outer(log, sleep));
    EXPECT_EQ(log, (std::vector<std::string>{"outer begins", "first begins", "first ends", "between",
                                             "second begins", "second ends", "outer ends"}))
        << "sleep=" << sleep;
  }
}

Task<int> add(int a, int b) { co_return a + b; }

Task<std::unique_ptr<int>> boxed(int value) {
  co_await sleepFor(seconds(1));
  co_return std::make_unique<int>(co_await add(value, 1));
}

TEST(Task, MoveOnlyValueTravelsThroughAwait) {
  VirtualScheduler scheduler;
  std::unique_ptr<int> result = runTaskVirtual(scheduler, boxed(41));
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(*result, 42);
}

Task<int> failAfterSleep(bool sleep) {
  if (sleep) co_await sleepFor(seconds(1));
  throw TestError("inner failed");
}

Task<std::string> catchInner(bool sleep) {
  try {
    co_await failAfterSleep(sleep);
  } catch (const TestError& e) {
    co_return std::string("caught: ") + e.what();
  }
  co_return "not thrown";
}

Task<int> passThrough(bool sleep) { co_return co_await failAfterSleep(sleep) + 1; }

TEST(Task, ExceptionPropagatesThroughCoAwait) {
  for (bool sleep : {false, true}) {
    VirtualScheduler scheduler;
    EXPECT_EQ(runTaskVirtual(scheduler, catchInner(sleep)), "caught: inner failed");
    EXPECT_THROW(runTaskVirtual(scheduler, passThrough(sleep)), TestError);
  }
}

Task<void> setFlag(bool& flag) {
  flag = true;
  co_return;
}

TEST(Task, IsLazyAndNeverRunsWhenDroppedUnawaited) {
  bool ran = false;
  {
    Task<void> task = setFlag(ran);
    EXPECT_FALSE(ran);
  }
  EXPECT_FALSE(ran);
}

Task<int> depth(int n) {
  if (n == 0) co_return 0;
  co_return 1 + co_await depth(n - 1);
}

Task<long> manyReadyAwaits(int count) {
  long sum = 0;
  for (int i = 0; i < count; ++i) sum += co_await add(i, 0);
  co_return sum;
}

TEST(Task, LongChainsDoNotGrowTheStack) {
  VirtualScheduler scheduler;
  EXPECT_EQ(runTaskVirtual(scheduler, depth(200000)), 200000);
  EXPECT_EQ(runTaskVirtual(scheduler, manyReadyAwaits(1000000)), 499999500000L);
}

Task<void> awaitTwice(Task<int>& task) {
  co_await task;
  co_await task;
}

Task<void> awaitEmpty() {
  Task<int> empty;
  co_await empty;
}

TEST(Task, AwaitingAnEmptyOrFinishedTaskThrows) {
  VirtualScheduler scheduler;
  Task<int> once = add(1, 2);
  EXPECT_THROW(runTaskVirtual(scheduler, awaitTwice(once)), std::logic_error);
  EXPECT_THROW(runTaskVirtual(scheduler, awaitEmpty()), std::logic_error);
}

// Counts how often its body gets past its one wait.
Task<int> countedSleep(int& resumed) {
  co_await sleepFor(seconds(1));
  ++resumed;
  co_return 7;
}

Task<int> awaitByReference(Task<int>& task) { co_return co_await task; }

// Two awaiters of one task that is still waiting: the second is refused and
// the body gets past its wait once, when the wait ends.
int awaitWhileRunning() {
  VirtualScheduler scheduler;
  int resumed = 0;
  Task<int> shared = countedSleep(resumed);
  std::vector<Task<int>> awaiters;
  awaiters.push_back(awaitByReference(shared));
  awaiters.push_back(awaitByReference(shared));
  try {
    runTaskVirtual(scheduler, whenAll(std::move(awaiters)));
  } catch (const std::logic_error&) {
    return resumed;
  }
  return -1;
}

TEST(Task, AwaitingATaskThatIsStillRunningIsRefused) {
#ifdef NDEBUG
  EXPECT_EQ(awaitWhileRunning(), 1);
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(awaitWhileRunning(), "awaited again while it was still running");
#endif
}

}  // namespace
}  // namespace qv
