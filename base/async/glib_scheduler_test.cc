#include "base/async/glib_scheduler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/run.h"
#include "base/async/sleep.h"

namespace qv {
namespace {

using std::chrono::milliseconds;

Task<std::vector<std::string>> postsAndTimers() {
  std::vector<std::string> log;
  Completer<void> done;
  Scheduler& scheduler = Scheduler::current();
  auto cancelled = scheduler.schedule(milliseconds(1), [&] { log.push_back("cancelled timer"); });
  auto timer = scheduler.schedule(milliseconds(2), [&, done]() mutable {
    log.push_back("timer");
    done.complete();
  });
  cancelled.cancel();
  scheduler.post([&] { log.push_back("post 1"); });
  scheduler.post([&] { log.push_back("post 2"); });
  log.push_back("scheduled");
  co_await done.future();
  co_return log;
}

// Where the timer lands among the posts depends on how long the loop took to
// get there: a due timer attached first is dispatched first.
TEST(GlibScheduler, PostsRunInOrderAfterTheCurrentCallbackAndTimersCancel) {
  std::vector<std::string> log = runTask(postsAndTimers());
  std::vector<std::string> withoutTimer;
  for (const std::string& entry : log) {
    if (entry != "timer") withoutTimer.push_back(entry);
  }
  EXPECT_EQ(withoutTimer, (std::vector<std::string>{"scheduled", "post 1", "post 2"}));
  EXPECT_EQ(log.size(), 4u);
  EXPECT_NE(log.front(), "timer");
}

// Ticks after the cancel; under load a tick may still land between the third
// tick and the resumption that cancels, so the count at cancel is the base.
Task<int> ticksAfterCancel() {
  int ticks = 0;
  Completer<void> third;
  auto timer = Scheduler::current().schedulePeriodic(milliseconds(1), [&, third]() mutable {
    if (++ticks == 3) third.complete();
  });
  co_await third.future();
  timer.cancel();
  const int atCancel = ticks;
  co_await sleepFor(milliseconds(5));
  co_return ticks - atCancel;
}

TEST(GlibScheduler, PeriodicTimerStopsWhenCancelled) { EXPECT_EQ(runTask(ticksAfterCancel()), 0); }

Task<bool> sleepOnRealTime() {
  const Instant before = Scheduler::current().now();
  co_await sleepFor(milliseconds(2));
  co_return Scheduler::current().now() - before >= milliseconds(2);
}

TEST(GlibScheduler, SleepWaitsAtLeastItsDelay) { EXPECT_TRUE(runTask(sleepOnRealTime())); }

// The names of the timers that fired or ended within `window`.
Task<std::vector<std::string>> timersAfter(Duration delay, Duration window) {
  std::vector<std::string> fired;
  Scheduler& scheduler = Scheduler::current();
  auto once = scheduler.schedule(delay, [&] { fired.push_back("one-shot"); });
  auto periodic = scheduler.schedulePeriodic(delay, [&] { fired.push_back("periodic"); });
  co_await sleepFor(window);
  if (!once.isActive()) fired.push_back("one-shot ended");
  if (!periodic.isActive()) fired.push_back("periodic ended");
  co_return fired;
}

// GLib timeouts count milliseconds in 32 bits: a longer delay must not wrap
// around to a short one.
TEST(GlibScheduler, DelayBeyond32BitMillisecondsDoesNotWrap) {
  EXPECT_EQ(runTask(timersAfter(milliseconds((std::int64_t{1} << 32) + 50), milliseconds(250))),
            std::vector<std::string>{});
}

TEST(GlibScheduler, NoLimitNeverFires) {
  EXPECT_EQ(runTask(timersAfter(Duration::max(), milliseconds(50))), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv
