#include "quillvane/bloc/epoch_minute_beat.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <stdexcept>
#include <vector>

#include "base/async/glib_scheduler.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/bloc/testing/loop_wakeups.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class EpochMinuteBeatTest : public testing::Test {
 protected:
  VirtualScheduler scheduler_;
  int beats_ = 0;
  EpochMinuteBeat beat_{scheduler_, [this] { ++beats_; }};
};

TEST_F(EpochMinuteBeatTest, HoldsNoTimerWhileNothingRuns) {
  beat_.follow(false);
  scheduler_.advance(10min);
  EXPECT_EQ(beats_, 0);
  EXPECT_EQ(scheduler_.pendingTimerCount(), 0u);
}

TEST_F(EpochMinuteBeatTest, BeatsEveryMinuteFromTheFirstRunningPublication) {
  beat_.follow(true);
  scheduler_.advance(59s);
  EXPECT_EQ(beats_, 0);
  scheduler_.advance(1s);
  EXPECT_EQ(beats_, 1);
  // Another running Epoch published meanwhile keeps the pace.
  scheduler_.advance(30s);
  beat_.follow(true);
  scheduler_.advance(30s);
  EXPECT_EQ(beats_, 2);
  scheduler_.advance(2min);
  EXPECT_EQ(beats_, 4);
}

TEST_F(EpochMinuteBeatTest, AStopDropsTheBeatAndTheNextStartBeginsAFreshMinute) {
  beat_.follow(true);
  scheduler_.advance(50s);
  beat_.follow(false);
  EXPECT_FALSE(beat_.armed());
  scheduler_.advance(5min);
  EXPECT_EQ(beats_, 0);
  EXPECT_EQ(scheduler_.pendingTimerCount(), 0u);

  beat_.follow(true);
  scheduler_.advance(59s);
  EXPECT_EQ(beats_, 0);
  scheduler_.advance(1s);
  EXPECT_EQ(beats_, 1);
}

TEST(EpochMinuteBeatPeriod, IsWholeSeconds) {
  VirtualScheduler scheduler;
  EXPECT_THROW(EpochMinuteBeat(scheduler, [] {}, std::chrono::milliseconds(1500)), std::invalid_argument);
  EXPECT_THROW(EpochMinuteBeat(scheduler, [] {}, Duration::zero()), std::invalid_argument);
}

gboolean noteTick(gpointer ticks) {
  static_cast<std::set<int>*>(ticks)->insert(test::LoopWakeups::current());
  return G_SOURCE_CONTINUE;
}

// On the real loop the beat adds no wake-up of its own to a one-second tick
// like the app bar's.
TEST(EpochMinuteBeatOnTheLoop, BeatsInTheWakeUpOfTheSecondTick) {
  test::LoopWakeups wakeups;
  std::set<int> ticks;
  std::vector<int> beats;
  EpochMinuteBeat beat(GlibScheduler::instance(), [&] { beats.push_back(test::LoopWakeups::current()); },
                       std::chrono::seconds(2));
  const guint tick = g_timeout_add_seconds(1, &noteTick, &ticks);
  beat.follow(true);
  const std::int64_t deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (beats.size() < 3 && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  beat.follow(false);
  g_source_remove(tick);
  ASSERT_EQ(beats.size(), 3u);
  for (int at : beats) EXPECT_TRUE(ticks.contains(at)) << "a beat woke the loop on its own in wake-up " << at;
}

}  // namespace
}  // namespace qv
