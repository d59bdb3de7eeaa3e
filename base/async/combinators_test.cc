#include "base/async/combinators.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/run.h"
#include "base/async/test_support.h"
#include "base/async/virtual_scheduler.h"
#include "base/async/test_error.h"

namespace qv {
namespace {

using std::chrono::seconds;
using testing::DestructionFlag;

// What a task did: whether its code after the wait ran, and whether its
// frame was destroyed.
struct Trace {
  bool finished = false;
  bool destroyed = false;
};

Task<int> valueAfter(Duration delay, int value, Trace* trace = nullptr) {
  bool ignored = false;
  DestructionFlag flag(trace ? trace->destroyed : ignored);
  co_await sleepFor(delay);
  if (trace) trace->finished = true;
  co_return value;
}

Task<int> failAfter(Duration delay, std::string message) {
  co_await sleepFor(delay);
  throw TestError(message);
}

Task<int> valueFromCompleter(Completer<int> completer, Trace* trace) {
  DestructionFlag flag(trace->destroyed);
  const int value = co_await completer.future();
  trace->finished = true;
  co_return value;
}

Task<int> immediate(int value, bool* started) {
  *started = true;
  co_return value;
}

class CombinatorsTest : public ::testing::Test {
 protected:
  Duration elapsed() const { return scheduler.now() - VirtualScheduler::kDefaultStart; }

  VirtualScheduler scheduler;
  ScopedScheduler use{scheduler};
};

TEST_F(CombinatorsTest, WhenAnyReturnsTheFirstAndCancelsTheLosersTimer) {
  Trace loser;
  std::vector<Task<int>> tasks;
  tasks.push_back(valueAfter(seconds(10), 1, &loser));
  tasks.push_back(valueAfter(seconds(2), 2));
  const AnyResult<int> first = runTaskVirtual(scheduler, whenAny(std::move(tasks)));
  EXPECT_EQ(first.index, 1u);
  EXPECT_EQ(first.value, 2);
  EXPECT_EQ(elapsed(), seconds(2));
  EXPECT_EQ(scheduler.pendingTimerCount(), 0u);
  EXPECT_TRUE(loser.destroyed);
  EXPECT_FALSE(loser.finished);
}

TEST_F(CombinatorsTest, WhenAnyLoserWaitingOnACompleterIsNeverResumed) {
  Completer<int> late;
  Trace loser;
  const AnyResult<int> first = runTaskVirtual(
      scheduler, whenAny(valueFromCompleter(late, &loser), valueAfter(seconds(1), 7)));
  EXPECT_EQ(first.index, 1u);
  EXPECT_TRUE(loser.destroyed);
  late.complete(3);
  scheduler.runUntilIdle();
  EXPECT_FALSE(loser.finished);
}

TEST_F(CombinatorsTest, WhenAnyRethrowsTheFirstFinishersException) {
  Trace loser;
  EXPECT_THROW(runTaskVirtual(scheduler, whenAny(valueAfter(seconds(5), 1, &loser), failAfter(seconds(1), "x"))),
               TestError);
  EXPECT_TRUE(loser.destroyed);
  EXPECT_EQ(scheduler.pendingTimerCount(), 0u);
}

TEST_F(CombinatorsTest, WhenAnyDoesNotStartTasksAfterOneFinishedDuringStart) {
  bool firstStarted = false;
  bool secondStarted = false;
  const AnyResult<int> first =
      runTaskVirtual(scheduler, whenAny(immediate(1, &firstStarted), immediate(2, &secondStarted)));
  EXPECT_EQ(first.index, 0u);
  EXPECT_TRUE(firstStarted);
  EXPECT_FALSE(secondStarted);
}

TEST_F(CombinatorsTest, WhenAnyOfNothingIsRejected) {
  EXPECT_THROW(runTaskVirtual(scheduler, whenAny(std::vector<Task<int>>{})), std::invalid_argument);
}

TEST_F(CombinatorsTest, WhenAllReturnsValuesInTaskOrderOnceAllFinished) {
  std::vector<Task<int>> tasks;
  tasks.push_back(valueAfter(seconds(3), 30));
  tasks.push_back(valueAfter(seconds(1), 10));
  tasks.push_back(valueAfter(seconds(2), 20));
  EXPECT_EQ(runTaskVirtual(scheduler, whenAll(std::move(tasks))), (std::vector<int>{30, 10, 20}));
  EXPECT_EQ(elapsed(), seconds(3));
  EXPECT_TRUE(runTaskVirtual(scheduler, whenAll(std::vector<Task<int>>{})).empty());
}

TEST_F(CombinatorsTest, WhenAllRethrowsTheEarliestFailureAfterEveryTaskFinished) {
  Trace slow;
  std::vector<Task<int>> tasks;
  tasks.push_back(failAfter(seconds(2), "second"));
  tasks.push_back(failAfter(seconds(1), "first"));
  tasks.push_back(valueAfter(seconds(3), 3, &slow));
  try {
    runTaskVirtual(scheduler, whenAll(std::move(tasks)));
    FAIL() << "whenAll did not throw";
  } catch (const TestError& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_TRUE(slow.finished);
  EXPECT_EQ(elapsed(), seconds(3));
}

Task<void> sleepAndCount(Duration delay, int& count) {
  co_await sleepFor(delay);
  ++count;
}

TEST_F(CombinatorsTest, WhenAllOfVoidTasksWaitsForEach) {
  int count = 0;
  std::vector<Task<void>> tasks;
  tasks.push_back(sleepAndCount(seconds(2), count));
  tasks.push_back(sleepAndCount(seconds(1), count));
  runTaskVirtual(scheduler, whenAll(std::move(tasks)));
  EXPECT_EQ(count, 2);
}

Task<void> sleepOnly(Duration delay) { co_await sleepFor(delay); }

TEST_F(CombinatorsTest, VoidTasksRaceAndTimeOut) {
  EXPECT_EQ(runTaskVirtual(scheduler, whenAny(sleepOnly(seconds(3)), sleepOnly(seconds(1)))).index, 1u);
  EXPECT_THROW(runTaskVirtual(scheduler, withTimeout(sleepOnly(seconds(3)), seconds(1))), TimeoutError);
  runTaskVirtual(scheduler, withTimeout(sleepOnly(seconds(1)), seconds(3)));
  EXPECT_EQ(elapsed(), seconds(3));
  EXPECT_EQ(scheduler.pendingTimerCount(), 0u);
}

TEST_F(CombinatorsTest, WithTimeoutThrowsTimeoutErrorAndCancelsTheTask) {
  Trace inner;
  EXPECT_THROW(runTaskVirtual(scheduler, withTimeout(valueAfter(seconds(10), 1, &inner), seconds(1))),
               TimeoutError);
  EXPECT_EQ(elapsed(), seconds(1));
  EXPECT_TRUE(inner.destroyed);
  EXPECT_FALSE(inner.finished);
  EXPECT_EQ(scheduler.pendingTimerCount(), 0u);
}

TEST_F(CombinatorsTest, WithTimeoutPassesOnAResultInTimeAndDropsItsTimer) {
  EXPECT_EQ(runTaskVirtual(scheduler, withTimeout(valueAfter(seconds(1), 5), seconds(30))), 5);
  EXPECT_EQ(scheduler.pendingTimerCount(), 0u);
  EXPECT_THROW(runTaskVirtual(scheduler, withTimeout(failAfter(seconds(1), "x"), seconds(30))), TestError);
}

Task<void> raceUntilCancelled(Trace* a, Trace* b) {
  co_await whenAny(valueAfter(seconds(50), 1, a), valueAfter(seconds(60), 2, b));
}

TEST_F(CombinatorsTest, CancellingARaceCancelsEveryTaskInIt) {
  Trace a;
  Trace b;
  {
    testing::Spawned race(raceUntilCancelled(&a, &b));
    scheduler.advance(seconds(10));
    EXPECT_EQ(scheduler.pendingTimerCount(), 2u);
  }
  EXPECT_TRUE(a.destroyed);
  EXPECT_TRUE(b.destroyed);
  EXPECT_EQ(scheduler.pendingTimerCount(), 0u);
}

}  // namespace
}  // namespace qv
