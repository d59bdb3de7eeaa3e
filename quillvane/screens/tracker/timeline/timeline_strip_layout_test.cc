#include "quillvane/screens/tracker/timeline/timeline_strip_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "quillvane/utils/testing/local_zone_scope.h"
#include "tracking_contracts/errors.h"

namespace qv::timeline {
namespace {

using namespace std::chrono_literals;

Instant local(int hour, int minute = 0) {
  return instantFromLocal(2026, 6, 3, hour, minute, 0, 0, TimeZone::local());
}

class StripLayoutTest : public ::testing::Test {
 protected:
  TimelineAxisGeometry geometry(const std::vector<TimelineGapBounds>& gaps, double ppm = 1.6,
                                const std::set<std::string>& expanded = {}) const {
    return TimelineAxisGeometry(local(0), local(0) + 24h, ppm, 40, gaps, expanded);
  }

  qv::testing::LocalZoneScope zone_{"Asia/Kolkata"};
};

TEST(StripZoomTest, StepsMoveOneLevelFromTheNearestAndStopAtTheEnds) {
  struct Case {
    int direction;
    double current;
    double next;
  };
  const std::vector<Case> cases = {
      {1, 1.6, 2.0}, {-1, 1.6, 1.25}, {0, 1.7, 1.7},  {1, 8.0, 8.0}, {-1, 0.8, 0.8},
      {1, 1.8, 2.0},  // 1.8 lies halfway between 1.6 and 2.0: the lower level is nearest
      {1, 100, 8.0}, {-1, 0.1, 0.8},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(timelineZoomStep(c.direction, c.current), c.next) << c.current;
}

TEST(StripZoomTest, PercentagesOfTheLevels) {
  const std::vector<int> expected = {50, 63, 78, 100, 125, 156, 200, 250, 313, 400, 500};
  std::vector<int> actual;
  for (double level : kTimelineZoomLevels) actual.push_back(timelineZoomPercent(level));
  EXPECT_EQ(actual, expected);
}

TEST_F(StripLayoutTest, ContentAddsHeaderAndFooterAndBlocksLeaveTheGutter) {
  TimelineAxisGeometry g = geometry({});
  EXPECT_DOUBLE_EQ(timelineContentHeight(g), 1440 * 1.6 + 48);
  EXPECT_EQ(timelineSpanRect(g, local(9), local(10), 300), (TimelineRect{22, 9 * 96 + 30, 274, 96}));
  // Clipped to the day; a point-like span keeps the minimum height.
  EXPECT_EQ(timelineSpanRect(g, local(0) - 2h, local(1), 300).y, 30);
  EXPECT_EQ(timelineSpanRect(g, local(9), local(9), 300, 2).height, 2);
  EXPECT_EQ(timelineBlockWidth(10), 0);
  EXPECT_EQ(timelineOverlapBadgeRect(g, local(9), local(10)), (TimelineRect{2, 9.5 * 96 + 30 - 12, 18, 24}));
}

TEST_F(StripLayoutTest, FillButtonSitsInTheHourUnderThePointerOfALongGapAndInTheMiddleOfAShortOne) {
  const TimelineGapButtonPlacement inLong = timelineGapButtonPlacement(local(13), local(16), local(14, 40), 1.6);
  EXPECT_EQ(inLong.start, local(14));
  EXPECT_DOUBLE_EQ(inLong.offset, (60 * 1.6 - 20) / 2);

  const TimelineGapButtonPlacement inShort = timelineGapButtonPlacement(local(13), local(13, 40), local(13, 30), 1.6);
  EXPECT_EQ(inShort.start, local(13));
  EXPECT_DOUBLE_EQ(inShort.offset, (40 * 1.6 - 20) / 2);

  // A gap starting within an hour: the slot starts at the gap; the pointer
  // past the end counts as the last hour.
  const TimelineGapButtonPlacement late = timelineGapButtonPlacement(local(13, 20), local(16, 30), local(13, 25), 1.6);
  EXPECT_EQ(late.start, local(13, 20));
  EXPECT_DOUBLE_EQ(late.offset, (40 * 1.6 - 20) / 2);
  const TimelineGapButtonPlacement after = timelineGapButtonPlacement(local(13, 20), local(16, 30), local(20), 1.6);
  EXPECT_EQ(after.start, local(16));
  EXPECT_DOUBLE_EQ(after.offset, (30 * 1.6 - 20) / 2);

  const TimelineRect rect = timelineGapButtonRect(geometry({}), local(13), local(16), local(14, 40));
  EXPECT_DOUBLE_EQ(rect.y, 14 * 96 + 30 + 38);
  EXPECT_DOUBLE_EQ(rect.x, 1);
}

TEST_F(StripLayoutTest, FillButtonPlacementRefusesAnEmptyGap) {
  try {
    timelineGapButtonPlacement(local(13), local(13), local(13), 1.6);
    FAIL() << "no error";
  } catch (const tracking::ArgumentError& error) {
    EXPECT_EQ(error.name(), "gapEnd");
    EXPECT_EQ(error.message(), "must be after gapStart");
  }
}

TEST_F(StripLayoutTest, HoverFindsUncompressedGapsOfFiveMinutesOrMoreWidenedToTwentyPixels) {
  struct Case {
    Duration length;
    Instant t;
    double ppm;
    bool hovers;
  };
  const Instant s = local(12);
  const std::vector<Case> cases = {
      {4min, s + 1min, 8.0, false},
      {5min, s + 5min, 8.0, true},
      {5min, s + 6min, 8.0, false},
      // 20 px at 1.0 px/min need 20 minutes: a 6-minute gap answers 7 minutes to each side.
      {6min, s - 7min, 1.0, true},
      {6min, s - 7min - 1us, 1.0, false},
      {6min, s + 13min, 1.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length.count());
    EXPECT_EQ(timelineGapContainsHover(s + c.length, s, c.t, c.ppm), c.hovers);
  }
  const std::vector<TimelineGapBounds> gaps = {{local(0), local(6)}, {local(6, 30), local(7)}};
  EXPECT_FALSE(timelineHoveredGap(geometry(gaps), gaps, local(3)).has_value()) << "a compressed gap";
  EXPECT_EQ(timelineHoveredGap(geometry(gaps, 1.6, {timelineGapKey(gaps[0])}), gaps, local(3)), gaps[0]);
  EXPECT_EQ(timelineHoveredGap(geometry(gaps), gaps, local(6, 40)), gaps[1]);
}

TEST_F(StripLayoutTest, TicksInsideACompressedGapAreLeftOutButItsBoundsStay) {
  const std::vector<TimelineGapBounds> gaps = {{local(12), local(13, 30)}, {local(15), local(18)}};
  const std::vector<Instant> ticks = timelineVisibleTicks(geometry(gaps));
  auto has = [&](Instant t) { return std::find(ticks.begin(), ticks.end(), t) != ticks.end(); };
  EXPECT_TRUE(has(local(12)));
  EXPECT_FALSE(has(local(13)));
  EXPECT_TRUE(has(local(15)));
  EXPECT_FALSE(has(local(16)));
  EXPECT_FALSE(has(local(17)));
  EXPECT_TRUE(has(local(18)));
  EXPECT_EQ(ticks.size(), 25u - 3u);
  EXPECT_EQ(timelineVisibleTicks(geometry(gaps, 1.6, {timelineGapKey(gaps[1])})).size(), 24u);
}

}  // namespace
}  // namespace qv::timeline
