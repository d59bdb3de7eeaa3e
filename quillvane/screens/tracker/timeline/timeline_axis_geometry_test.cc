#include "quillvane/screens/tracker/timeline/timeline_axis_geometry.h"

#include <gtest/gtest.h>
#include <pangomm/init.h>
#include <pango/pangocairo.h>

#include <chrono>
#include <string>
#include <vector>

#include "quillvane/utils/testing/local_zone_scope.h"

namespace qv::timeline {
namespace {

using namespace std::chrono_literals;

Instant at(int hour, int minute = 0) { return instantFromLocal(2026, 3, 10, hour, minute, 0, 0, TimeZone::local()); }

class AxisGeometryTest : public ::testing::Test {
 protected:
  AxisGeometryTest() : day_start_(at(0)), day_end_(startOfLocalDayAfter(day_start_, 1, TimeZone::local())) {}

  TimelineAxisGeometry geometry(const std::vector<TimelineGapBounds>& gaps, double ppm = 1.6,
                                const std::set<std::string>& expanded = {}) const {
    return TimelineAxisGeometry(day_start_, day_end_, ppm, 40, gaps, expanded);
  }

  qv::testing::LocalZoneScope zone_{"Europe/Berlin"};
  Instant day_start_;
  Instant day_end_;
};

TEST_F(AxisGeometryTest, WithoutCompressedGapsOffsetsAreMinutesTimesZoomAndTimeAtUndoesThem) {
  for (double ppm : {0.8, 1.6, 8.0}) {
    TimelineAxisGeometry g = geometry({}, ppm);
    EXPECT_DOUBLE_EQ(g.offsetAt(at(9, 30)), 570 * ppm);
    EXPECT_DOUBLE_EQ(g.extent(), 1440 * ppm);
    for (Instant t : {at(0), at(9, 30) + 17us, at(13) + 123'456us, day_end_ - 1us}) {
      EXPECT_EQ(g.timeAt(g.offsetAt(t)), t) << ppm << " " << t.micros();
    }
  }
}

TEST_F(AxisGeometryTest, AThreeHourGapTakesTheCompressedHeightAndLaterTimesMoveUp) {
  TimelineAxisGeometry g = geometry({{at(0), at(3)}});
  EXPECT_DOUBLE_EQ(g.offsetAt(at(3)), 40);
  EXPECT_DOUBLE_EQ(g.offsetAt(at(1, 30)), 20);
  EXPECT_DOUBLE_EQ(g.offsetAt(at(4)), 136);
  EXPECT_DOUBLE_EQ(g.extent(), 40 + 21 * 60 * 1.6);
  for (Instant t : {at(0) + 1us, at(1, 30), at(2, 59) + 59'999'999us, at(3), at(4) + 7us}) {
    EXPECT_EQ(g.timeAt(g.offsetAt(t)), t) << t.micros();
  }
  EXPECT_TRUE(g.containsCompressedTime(at(1)));
  EXPECT_FALSE(g.containsCompressedTime(at(0)));
  EXPECT_FALSE(g.containsCompressedTime(at(3)));
  EXPECT_TRUE(g.crossesCompressed(at(2, 59), at(5)));
  EXPECT_FALSE(g.crossesCompressed(at(3), at(5)));
}

TEST_F(AxisGeometryTest, TimesOutsideTheDayClampToItsEnds) {
  TimelineAxisGeometry g = geometry({{at(0), at(3)}});
  EXPECT_DOUBLE_EQ(g.offsetAt(day_start_ - 1h), 0);
  EXPECT_DOUBLE_EQ(g.offsetAt(day_end_ + 1h), g.extent());
  EXPECT_EQ(g.timeAt(-50), day_start_);
  EXPECT_EQ(g.timeAt(g.extent() + 50), day_end_);
}

TEST_F(AxisGeometryTest, OnlyUnexpandedGapsOfNinetyMinutesOrMoreAreCompressed) {
  struct Case {
    Duration length;
    bool expanded;
    bool compressed;
  };
  const std::vector<Case> cases = {
      {90min, false, true},
      {90min - 1us, false, false},
      {89min, false, false},
      {5h, false, true},
      {5h, true, false},
  };
  for (const Case& c : cases) {
    const TimelineGapBounds gap{at(12), at(12) + c.length};
    std::set<std::string> expanded;
    if (c.expanded) expanded.insert(timelineGapKey(gap));
    TimelineAxisGeometry g = geometry({gap}, 1.6, expanded);
    SCOPED_TRACE(c.length.count());
    EXPECT_EQ(g.isCompressed(gap), c.compressed);
    const double scaled = std::chrono::duration<double, std::ratio<60>>(c.length).count() * 1.6;
    EXPECT_DOUBLE_EQ(g.offsetAt(gap.end) - g.offsetAt(gap.start), c.compressed ? 40 : scaled);
  }
}

TEST_F(AxisGeometryTest, ADraggedEdgeStopsAtTheBorderOfTheFirstCompressedGapOnItsWay) {
  // Compressed 10:00-12:00 and 14:00-16:00; 13:00-13:30 is too short.
  const TimelineAxisGeometry g = geometry({{at(10), at(12)}, {at(13), at(13, 30)}, {at(14), at(16)}});
  struct Case {
    const char* what;
    Instant from;
    Instant to;
    Instant expected;
  };
  const Case cases[] = {
      {"an end dragged into a gap stops at its start", at(9, 30), at(10, 20), at(10)},
      {"an end dragged across two gaps stops at the first", at(9, 30), at(15), at(10)},
      {"an end reaching the border exactly stays there", at(9, 30), at(10), at(10)},
      {"a start dragged up into a gap stops at its end", at(12, 30), at(11, 50), at(12)},
      {"a start dragged up across both gaps stops at the nearer", at(16, 30), at(9), at(16)},
      {"an uncompressed gap does not stop it", at(12, 30), at(13, 15), at(13, 15)},
      {"a drag away from every gap is kept", at(12, 30), at(12, 50), at(12, 50)},
      {"an edge inside a gap moves freely", at(11), at(11, 30), at(11, 30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(g.edgeStopBeforeCompressed(c.from, c.to), c.expected);
  }
  const TimelineAxisGeometry expanded = geometry({{at(10), at(12)}}, 1.6, {timelineGapKey(at(10), at(12))});
  EXPECT_EQ(expanded.edgeStopBeforeCompressed(at(9, 30), at(10, 20)), at(10, 20)) << "an expanded gap lets it in";
}

TEST_F(AxisGeometryTest, GapKeyHoldsBothBoundsInMicroseconds) {
  EXPECT_EQ(timelineGapKey(Instant::fromMicros(1'700'000'000'000'001), Instant::fromMicros(1'700'000'005'400'001)),
            "1700000000000001:1700000005400001");
}

TEST_F(AxisGeometryTest, HourTicksCountTwentyFiveOnAnOrdinaryDayAndFollowTheClockChanges) {
  struct Case {
    int year, month, day;
    std::size_t ticks;
  };
  const std::vector<Case> cases = {{2026, 3, 10, 25}, {2026, 3, 29, 24}, {2026, 10, 25, 26}};
  for (const Case& c : cases) {
    const Instant start = instantFromLocal(c.year, c.month, c.day, 0, 0, 0, 0, TimeZone::local());
    const Instant end = startOfLocalDayAfter(start, 1, TimeZone::local());
    const std::vector<Instant> ticks = timelineHourTicks(start, end);
    SCOPED_TRACE(c.day);
    EXPECT_EQ(ticks.size(), c.ticks);
    EXPECT_EQ(ticks.front(), start);
    EXPECT_EQ(ticks.back(), end);
    for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_EQ(ticks[i] - ticks[i - 1], 1h);
  }
  // A window that does not end on the hour still ends with its end.
  const std::vector<Instant> partial = timelineHourTicks(at(9, 15), at(11, 40));
  ASSERT_EQ(partial.size(), 4u);
  EXPECT_EQ(partial[1], at(10));
  EXPECT_EQ(partial[3], at(11, 40));
}

TEST(TimelineDurationTest, WritesWholeMinutesTruncated) {
  const std::vector<std::pair<Duration, std::string>> cases = {
      {59s, "0m"}, {45min, "45m"}, {61min, "1h 1m"}, {120min, "2h"}, {65min + 59s, "1h 5m"}, {0s, "0m"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(timelineDuration(value), text) << value.count();
}

TEST(CompressedGapHeightTest, IsFourLinesOfTheLabelPlusTwelveAndAtLeastThirtySix) {
  Pango::init();
  PangoFontMap* map = pango_cairo_font_map_new();
  auto context = Glib::wrap(pango_font_map_create_context(map));
  g_object_unref(map);
  auto layout = Pango::Layout::create(context);
  Pango::FontDescription font("Sans 9");
  layout->set_font_description(font);
  layout->set_text("00:00 (UTC+00:00)");
  int width = 0;
  int line = 0;
  layout->get_pixel_size(width, line);
  EXPECT_DOUBLE_EQ(compressedTimelineGapHeight(context, font), std::max(36.0, 4.0 * line + 12));
  EXPECT_DOUBLE_EQ(compressedTimelineGapHeight(context, Pango::FontDescription("Sans 1")), 36);
  EXPECT_GT(compressedTimelineGapHeight(context, Pango::FontDescription("Sans 20")), 60);
}

}  // namespace
}  // namespace qv::timeline
