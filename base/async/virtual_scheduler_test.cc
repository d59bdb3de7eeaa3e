#include "base/async/virtual_scheduler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/combinators.h"
#include "base/async/completer.h"
#include "base/async/errors.h"
#include "base/async/run.h"
#include "base/async/sleep.h"

namespace qv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class VirtualSchedulerTest : public ::testing::Test {
 protected:
  Duration elapsed() const { return scheduler.now() - VirtualScheduler::kDefaultStart; }
  // Records the name and the virtual time of each firing.
  std::function<void()> note(std::string name) {
    return [this, name] { fired.push_back(name + "@" + std::to_string(elapsed().count() / 1000) + "ms"); };
  }

  VirtualScheduler scheduler;
  std::vector<std::string> fired;
};

TEST_F(VirtualSchedulerTest, TimersFireInDueOrderThenSchedulingOrder) {
  auto c = scheduler.schedule(milliseconds(300), note("c"));
  auto a = scheduler.schedule(milliseconds(100), note("a"));
  auto b1 = scheduler.schedule(milliseconds(200), note("b1"));
  auto b2 = scheduler.schedule(milliseconds(200), note("b2"));
  scheduler.advance(seconds(1));
  EXPECT_EQ(fired, (std::vector<std::string>{"a@100ms", "b1@200ms", "b2@200ms", "c@300ms"}));
  EXPECT_EQ(elapsed(), seconds(1));
}

TEST_F(VirtualSchedulerTest, TimerScheduledByACallbackFiresInTheSameAdvanceWhenDue) {
  std::vector<TimerHandle> nested;
  auto first = scheduler.schedule(milliseconds(100), [&] {
    note("first")();
    nested.push_back(scheduler.schedule(milliseconds(200), note("nested")));
    nested.push_back(scheduler.schedule(milliseconds(5000), note("too late")));
  });
  auto other = scheduler.schedule(milliseconds(250), note("other"));
  scheduler.advance(seconds(1));
  EXPECT_EQ(fired, (std::vector<std::string>{"first@100ms", "other@250ms", "nested@300ms"}));
  EXPECT_EQ(scheduler.pendingTimerCount(), 1u);
}

TEST_F(VirtualSchedulerTest, AdvanceStopsAtItsEnd) {
  auto timer = scheduler.schedule(milliseconds(1500), note("t"));
  scheduler.advance(seconds(1));
  EXPECT_TRUE(fired.empty());
  EXPECT_TRUE(timer.isActive());
  scheduler.advance(milliseconds(500));
  EXPECT_EQ(fired, (std::vector<std::string>{"t@1500ms"}));
  EXPECT_FALSE(timer.isActive());
}

TEST_F(VirtualSchedulerTest, PeriodicTimerFiresEachPeriodUntilCancelled) {
  auto timer = scheduler.schedulePeriodic(seconds(30), note("tick"));
  scheduler.advance(seconds(95));
  EXPECT_EQ(fired, (std::vector<std::string>{"tick@30000ms", "tick@60000ms", "tick@90000ms"}));
  timer.cancel();
  EXPECT_FALSE(timer.isActive());
  scheduler.advance(seconds(600));
  EXPECT_EQ(fired.size(), 3u);
  EXPECT_EQ(scheduler.pendingTimerCount(), 0u);
}

TEST_F(VirtualSchedulerTest, PeriodicTimerCanCancelItselfFromItsCallback) {
  int ticks = 0;
  TimerHandle timer;
  timer = scheduler.schedulePeriodic(seconds(1), [&] {
    if (++ticks == 2) timer.cancel();
  });
  scheduler.advance(seconds(10));
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(scheduler.pendingTimerCount(), 0u);
}

TEST_F(VirtualSchedulerTest, HandleCancelsOnDestructionUnlessDetached) {
  { auto dropped = scheduler.schedule(seconds(1), note("dropped")); }
  {
    auto kept = scheduler.schedule(seconds(1), note("kept"));
    kept.detach();
  }
  scheduler.advance(seconds(2));
  EXPECT_EQ(fired, (std::vector<std::string>{"kept@1000ms"}));
}

TEST_F(VirtualSchedulerTest, NonPositivePeriodIsRejected) {
  EXPECT_THROW(static_cast<void>(scheduler.schedulePeriodic(Duration::zero(), [] {})), std::invalid_argument);
  EXPECT_THROW(static_cast<void>(scheduler.schedulePeriodic(seconds(-1), [] {})), std::invalid_argument);
}

TEST_F(VirtualSchedulerTest, DueTimerWaitsForTheLoopAndPostsRunInOrder) {
  auto timer = scheduler.schedule(Duration::zero(), note("timer"));
  scheduler.post(note("post1"));
  scheduler.post(note("post2"));
  EXPECT_TRUE(fired.empty());
  scheduler.runUntilIdle();
  EXPECT_EQ(fired, (std::vector<std::string>{"post1@0ms", "post2@0ms", "timer@0ms"}));
  EXPECT_EQ(elapsed(), Duration::zero());
}

TEST_F(VirtualSchedulerTest, CallbackExceptionPropagatesAndLeavesSchedulerUsable) {
  auto failing = scheduler.schedule(seconds(1), [] { throw std::runtime_error("boom"); });
  auto later = scheduler.schedule(seconds(2), note("later"));
  EXPECT_THROW(scheduler.advance(seconds(5)), std::runtime_error);
  scheduler.advance(seconds(5));
  EXPECT_EQ(fired, (std::vector<std::string>{"later@2000ms"}));
}

TEST_F(VirtualSchedulerTest, ClockFollowsSchedulerAndCanDrift) {
  VirtualClock& clock = scheduler.clock();
  scheduler.advance(seconds(10));
  EXPECT_EQ(clock.now(), scheduler.now());
  clock.shift(-seconds(3600));
  EXPECT_EQ(clock.now(), scheduler.now() - seconds(3600));
  scheduler.advance(seconds(1));
  EXPECT_EQ(clock.now() - VirtualScheduler::kDefaultStart, seconds(11 - 3600));
}

TEST(FakeClock, MovesOnlyWhenTold) {
  FakeClock clock(Instant::fromSeconds(100));
  EXPECT_EQ(clock.now(), Instant::fromSeconds(100));
  clock.advance(seconds(5));
  EXPECT_EQ(clock.now(), Instant::fromSeconds(105));
  clock.set(Instant::fromSeconds(50));
  EXPECT_EQ(clock.now(), Instant::fromSeconds(50));
}

Task<Instant> sleepThenNow(Duration first, Duration second) {
  co_await sleepFor(first);
  co_await sleepFor(second);
  co_return Scheduler::current().now();
}

TEST_F(VirtualSchedulerTest, RunTaskVirtualAdvancesExactlyAsFarAsNeeded) {
  auto unrelated = scheduler.schedule(seconds(3600), note("unrelated"));
  const Instant end = runTaskVirtual(scheduler, sleepThenNow(seconds(90), milliseconds(250)));
  EXPECT_EQ(end - VirtualScheduler::kDefaultStart, milliseconds(90250));
  EXPECT_EQ(scheduler.now(), end);
  EXPECT_TRUE(fired.empty());
}

Task<Instant> sleepUntilThenNow(Instant when) {
  co_await sleepUntil(when);
  co_return Scheduler::current().now();
}

TEST_F(VirtualSchedulerTest, SleepUntilWakesAtTheInstantOrAtOnceWhenPast) {
  const Instant target = scheduler.now() + seconds(42);
  EXPECT_EQ(runTaskVirtual(scheduler, sleepUntilThenNow(target)), target);
  EXPECT_EQ(runTaskVirtual(scheduler, sleepUntilThenNow(target - seconds(10))), target);
}

Task<int> awaitForever(Completer<int> completer) { co_return co_await completer.future(); }

Task<void> tickForever() {
  for (;;) co_await sleepFor(seconds(1));
}

TEST_F(VirtualSchedulerTest, RunTaskVirtualReportsATaskThatCanNeverComplete) {
  Completer<int> never;
  EXPECT_THROW(runTaskVirtual(scheduler, awaitForever(never)), TaskStalledError);
  EXPECT_THROW(runTaskVirtual(scheduler, tickForever(), std::chrono::hours(1)), TaskStalledError);
  EXPECT_EQ(scheduler.pendingTimerCount(), 0u);
}

TEST_F(VirtualSchedulerTest, LongDelaysFireOnTimeAndNoLimitNeverArmsATimer) {
  const Duration past_32_bits = milliseconds((std::int64_t{1} << 32) + 50);
  auto long_timer = scheduler.schedule(past_32_bits, note("long"));
  auto unlimited = scheduler.schedule(Duration::max(), note("unlimited"));
  auto unlimited_period = scheduler.schedulePeriodic(Duration::max(), note("unlimited period"));
  EXPECT_EQ(scheduler.pendingTimerCount(), 1u);

  scheduler.advance(past_32_bits);

  EXPECT_EQ(fired, std::vector<std::string>{"long@4294967346ms"});
  EXPECT_TRUE(unlimited.isActive());
  EXPECT_TRUE(unlimited_period.isActive());
  unlimited.cancel();
  EXPECT_FALSE(unlimited.isActive());
}

Task<int> valueAfter(Duration delay) {
  co_await sleepFor(delay);
  co_return 5;
}

TEST_F(VirtualSchedulerTest, WithoutALimitATaskRunsToItsEndAndASleepNeverEnds) {
  const Duration month = std::chrono::hours(24 * 30);
  EXPECT_EQ(runTaskVirtual(scheduler, withTimeout(valueAfter(month), Duration::max()), month * 2), 5);
  EXPECT_EQ(elapsed(), month);
  EXPECT_THROW(runTaskVirtual(scheduler, sleepFor(Duration::max())), TaskStalledError);
  EXPECT_EQ(elapsed(), month);
}

}  // namespace
}  // namespace qv
