// The app bar's wake-ups on the tracker page under Xvfb: what the program's
// loop sleeps on once the page has settled, and that the minute beat is the
// store's, never the bar's.
#include "quillvane/screens/tracker/appbar_currently_tracking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "quillvane/bloc/testing/loop_wakeups.h"
#include "quillvane/screens/tracker/testing/tracker_world.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class AppBarWakeupsTest : public test::TrackerWorld {
 protected:
  void SetUp() override {
    TrackerWorld::SetUp();
    // The title field holds the focus, and GTK blinks its cursor for a while
    // after the last key; a second of that keeps the test short.
    settings_ = Gtk::Settings::get_default();
    blinkTimeout_ = settings_->property_gtk_cursor_blink_timeout().get_value();
    settings_->property_gtk_cursor_blink_timeout().set_value(1);
  }
  void TearDown() override {
    settings_->property_gtk_cursor_blink_timeout().set_value(blinkTimeout_);
    TrackerWorld::TearDown();
  }

  // Waits (up to 10 s) until the loop sleeps with no timer pending.
  bool settles() {
    for (int round = 0; round < 10; ++round) {
      const std::vector<int> sleeps = test::LoopWakeups::sleepsDuring(1000ms);
      if (std::all_of(sleeps.begin(), sleeps.end(), [](int bound) { return bound < 0; })) return true;
    }
    return false;
  }

  int impulses_ = 0;
  Subscription counting_;
  Glib::RefPtr<Gtk::Settings> settings_;
  int blinkTimeout_ = 10;
};

TEST_F(AppBarWakeupsTest, AnIdlePageHoldsNoTimerAndARunningEpochWakesTheLoopOnceASecond) {
  test::LoopWakeups wakeups;
  chooseListView();
  TrackerPage& page = openPage();
  ASSERT_TRUE(waitFor([&] { return page.epochList().emptyLabel().is_visible(); }));
  ASSERT_TRUE(settles()) << "with nothing running a timer kept the idle page awake";
  for (int bound : test::LoopWakeups::sleepsDuring(3s)) {
    EXPECT_EQ(bound, -1) << "an idle page slept on a timer";
  }

  page.submitTask("beat");
  ASSERT_TRUE(waitFor([&] { return page.appBar().shownEpoch().has_value(); }));
  test::LoopWakeups::sleepsDuring(1500ms);
  const std::vector<int> running = test::LoopWakeups::sleepsDuring(4s);
  // The bar's tick, and nothing between two ticks; a loaded machine may add
  // a wake-up for the X server now and then.
  EXPECT_GE(running.size(), 3u);
  EXPECT_LE(running.size(), 6u);
  for (int bound : running) EXPECT_LE(bound, 1250) << "a running Epoch's elapsed time moves every second";

  page.appBar().stopButton().clicked();
  ASSERT_TRUE(waitFor([&] { return !page.appBar().shownEpoch().has_value(); }));
  EXPECT_TRUE(settles()) << "after the stop a timer kept the page awake";
}

TEST_F(AppBarWakeupsTest, TheBarsTicksNeverBeatTheStore) {
  chooseListView();
  TrackerPage& page = openPage();
  counting_ = store_->timerPipe().listen([&](const TimerEvents& event) {
    if (event.kind == TimerEventsEnum::impulse) ++impulses_;
  });
  page.submitTask("beat");
  ASSERT_TRUE(waitFor([&] { return page.appBar().shownEpoch().has_value(); }));
  for (int second = 0; second < 180; ++second) page.appBar().tick();
  testing::pumpEvents();
  EXPECT_EQ(impulses_, 0) << "three minutes of the bar's ticks drove the store's beat";

  // The store beats on its own minute, with or without the bar.
  closePage();
  minuteBeat_.advance(60s);
  testing::pumpEvents();
  EXPECT_EQ(impulses_, 1);
}

}  // namespace
}  // namespace qv
