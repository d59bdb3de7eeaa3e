#include "tracking_kde_wayland/restart_backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace qv::tracking {
namespace {

using namespace std::chrono_literals;

Duration d(std::chrono::seconds seconds) { return std::chrono::duration_cast<Duration>(seconds); }

TEST(RestartBackoff, DoublesFromTwoSecondsUpToFiveMinutes) {
  RestartBackoff backoff;
  Instant now = Instant::fromSeconds(1'800'000'000);
  std::vector<Duration> waits;
  for (int i = 0; i < 10; ++i) {
    waits.push_back(backoff.next(now));
    now = now + waits.back();
  }
  EXPECT_EQ(waits, (std::vector<Duration>{d(2s), d(4s), d(8s), d(16s), d(32s), d(64s), d(128s), d(256s), d(300s),
                                          d(300s)}));
}

TEST(RestartBackoff, AHelperThatExitsAtOnceStartsAFewTimesAnHour) {
  RestartBackoff backoff;
  const Instant start = Instant::fromSeconds(1'800'000'000);
  Instant now = start;
  int starts = 0;
  while (now - start < std::chrono::duration_cast<Duration>(1h)) {
    backoff.running(now);
    now = now + backoff.next(now);
    ++starts;
  }
  // Each start journals its start and stop markers: at 2 s apart that was
  // 1800 starts an hour.
  EXPECT_LE(starts, 20);
}

TEST(RestartBackoff, AHealthyStretchStartsTheSeriesAgain) {
  RestartBackoff backoff;
  Instant now = Instant::fromSeconds(1'800'000'000);
  for (int i = 0; i < 4; ++i) backoff.next(now);
  backoff.running(now);
  EXPECT_EQ(backoff.next(now + d(299s)), d(32s));
  backoff.running(now);
  EXPECT_EQ(backoff.next(now + d(300s)), d(2s));
  // Without a run in between a failure goes on from where it was.
  EXPECT_EQ(backoff.next(now + d(900s)), d(4s));
}

}  // namespace
}  // namespace qv::tracking
