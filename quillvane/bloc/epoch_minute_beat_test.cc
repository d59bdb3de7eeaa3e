#include "quillvane/bloc/epoch_minute_beat.h"

#include <gtest/gtest.h>

#include "base/async/virtual_scheduler.h"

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

}  // namespace
}  // namespace qv
