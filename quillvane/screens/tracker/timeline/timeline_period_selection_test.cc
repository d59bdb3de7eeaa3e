// The period selection in zones with daylight saving: week starts for both
// first days of the week, month grids, neighbours and the month shift,
// boundaries at local midnight across a clock change, titles and labels.
#include "quillvane/screens/tracker/timeline/timeline_period_selection.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "base/time/time_zone.h"
#include "quillvane/utils/testing/local_zone_scope.h"

namespace qv::period_selection_test {
namespace {

using Resolution = TimelineResolution;

struct Zone {
  const char* name;
  // A Monday-started week that holds the spring change, and one that holds
  // the autumn change.
  CalendarDate springWeek;
  CalendarDate autumnWeek;
};

class TimelinePeriodSelection : public ::testing::TestWithParam<Zone> {
 protected:
  using Selection = qv::TimelinePeriodSelection;
  qv::testing::LocalZoneScope zone_{GetParam().name};
};

TEST_P(TimelinePeriodSelection, StartAndEndOfDaysWeeksAndMonths) {
  struct Case {
    Resolution resolution;
    CalendarDate anchor;
    int firstDayOfWeek;
    CalendarDate start;
    CalendarDate endExclusive;
  };
  const Case cases[] = {
      {Resolution::week, {2026, 1, 14}, 7, {2026, 1, 11}, {2026, 1, 18}},   // Wednesday, weeks from Sunday
      {Resolution::week, {2026, 1, 14}, 1, {2026, 1, 12}, {2026, 1, 19}},   // Wednesday, weeks from Monday
      {Resolution::week, {2026, 1, 17}, 7, {2026, 1, 11}, {2026, 1, 18}},   // Saturday ends a Sunday week
      {Resolution::week, {2026, 1, 18}, 7, {2026, 1, 18}, {2026, 1, 25}},   // Sunday starts its own
      {Resolution::week, {2026, 1, 18}, 1, {2026, 1, 12}, {2026, 1, 19}},   // Sunday ends a Monday week
      {Resolution::week, {2025, 12, 31}, 7, {2025, 12, 28}, {2026, 1, 4}},  // across the year
      {Resolution::day, {2026, 2, 28}, 7, {2026, 2, 28}, {2026, 3, 1}},
      {Resolution::day, {2025, 12, 31}, 1, {2025, 12, 31}, {2026, 1, 1}},
      {Resolution::month, {2026, 1, 14}, 7, {2026, 1, 1}, {2026, 2, 1}},
      {Resolution::month, {2025, 12, 31}, 1, {2025, 12, 1}, {2026, 1, 1}},
  };
  for (const Case& c : cases) {
    const Selection selection(c.resolution, c.anchor, c.firstDayOfWeek);
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.resolution) << " " << c.anchor.year << "-"
                                      << c.anchor.month << "-" << c.anchor.day << " from " << c.firstDayOfWeek);
    EXPECT_EQ(selection.start(), c.start);
    EXPECT_EQ(selection.endExclusive(), c.endExclusive);
    EXPECT_TRUE(selection.contains(c.start));
    EXPECT_FALSE(selection.contains(c.endExclusive));
    EXPECT_FALSE(selection.contains(calendarDayOffset(c.start, -1)));
  }
}

TEST_P(TimelinePeriodSelection, WeekDaysAreSevenCalendarDaysFromTheStart) {
  const Selection week(Resolution::week, CalendarDate{2026, 1, 14}, 7);
  const std::vector<CalendarDate> expected = {{2026, 1, 11}, {2026, 1, 12}, {2026, 1, 13}, {2026, 1, 14},
                                              {2026, 1, 15}, {2026, 1, 16}, {2026, 1, 17}};
  EXPECT_EQ(week.weekDays(), expected);
  EXPECT_EQ(week.summaryDays(), expected);
  EXPECT_TRUE(Selection(Resolution::day, CalendarDate{2026, 1, 14}, 7).summaryDays().empty());
}

TEST_P(TimelinePeriodSelection, MonthGridsHaveSixWeeksFromTheFirstDayOfTheWeek) {
  const Selection january(Resolution::month, CalendarDate{2026, 1, 20}, 7);
  const std::vector<CalendarDate> grid = january.monthGridDays();
  ASSERT_EQ(grid.size(), 42u);
  EXPECT_EQ(grid.front(), (CalendarDate{2025, 12, 28}));
  EXPECT_EQ(grid.back(), (CalendarDate{2026, 2, 7}));
  for (std::size_t i = 1; i < grid.size(); ++i) EXPECT_EQ(grid[i], calendarDayOffset(grid[i - 1], 1));
  EXPECT_EQ(january.summaryDays(), grid);

  // February 2026 begins on a Sunday, so its grid begins on its first day.
  const std::vector<CalendarDate> february = Selection(Resolution::month, CalendarDate{2026, 2, 14}, 7).monthGridDays();
  ASSERT_EQ(february.size(), 42u);
  EXPECT_EQ(february.front(), (CalendarDate{2026, 2, 1}));
  EXPECT_EQ(february.back(), (CalendarDate{2026, 3, 14}));
  EXPECT_EQ(Selection(Resolution::month, CalendarDate{2026, 2, 14}, 1).monthGridDays().front(), (CalendarDate{2026, 1, 26}));
}

TEST_P(TimelinePeriodSelection, NeighboursKeepResolutionAndFirstDayAndMonthsClampTheirDay) {
  const Selection week(Resolution::week, CalendarDate{2026, 1, 14}, 7);
  EXPECT_EQ(week.next(), Selection(Resolution::week, CalendarDate{2026, 1, 21}, 7));
  EXPECT_EQ(week.previous(), Selection(Resolution::week, CalendarDate{2026, 1, 7}, 7));
  EXPECT_EQ(Selection(Resolution::day, CalendarDate{2026, 2, 28}, 1).next(), Selection(Resolution::day, CalendarDate{2026, 3, 1}, 1));
  EXPECT_EQ(Selection(Resolution::day, CalendarDate{2026, 1, 1}, 1).previous(),
            Selection(Resolution::day, CalendarDate{2025, 12, 31}, 1));

  struct Case {
    CalendarDate from;
    CalendarDate once;
    CalendarDate twice;
  };
  const Case forward[] = {
      {{2026, 1, 31}, {2026, 2, 28}, {2026, 3, 28}},
      {{2028, 1, 31}, {2028, 2, 29}, {2028, 3, 29}},
      {{2025, 11, 30}, {2025, 12, 30}, {2026, 1, 30}},
  };
  for (const Case& c : forward) {
    const Selection month(Resolution::month, c.from, 7);
    EXPECT_EQ(month.next().anchor(), c.once);
    EXPECT_EQ(month.next().next().anchor(), c.twice);
    EXPECT_EQ(month.next().firstDayOfWeek(), 7);
  }
  EXPECT_EQ(Selection(Resolution::month, CalendarDate{2026, 3, 31}, 1).previous().anchor(), (CalendarDate{2026, 2, 28}));
  EXPECT_EQ(Selection(Resolution::month, CalendarDate{2026, 1, 15}, 1).previous().anchor(), (CalendarDate{2025, 12, 15}));
  EXPECT_EQ(week.withResolution(Resolution::month), Selection(Resolution::month, CalendarDate{2026, 1, 14}, 7));
}

TEST_P(TimelinePeriodSelection, AWeekOverAClockChangeEndsSevenCalendarDaysLaterAtLocalMidnight) {
  for (const CalendarDate& anchor : {GetParam().springWeek, GetParam().autumnWeek}) {
    const Selection week(Resolution::week, anchor, 1);
    const Instant start = localMidnight(week.start());
    const Instant end = localMidnight(week.endExclusive());
    EXPECT_EQ(week.endExclusive(), calendarDayOffset(week.start(), 7));
    const LocalDateTime endFields = toLocalDateTime(end, TimeZone::local());
    EXPECT_EQ(endFields.hour, 0);
    EXPECT_EQ(endFields.minute, 0);
    const Duration length = end - start;
    EXPECT_NE(length, std::chrono::hours(7 * 24)) << "the week holds a clock change";
    EXPECT_EQ(std::chrono::abs(length - std::chrono::hours(7 * 24)), std::chrono::hours(1));
    const std::vector<CalendarDate> days = week.weekDays();
    EXPECT_EQ(days.back(), calendarDayOffset(week.start(), 6));
  }
}

TEST_P(TimelinePeriodSelection, TitlesAndRangeLabelsInEnglish) {
  struct Case {
    Selection selection;
    const char* full;
    const char* compact;
  };
  const Case cases[] = {
      {{Resolution::day, CalendarDate{2026, 1, 14}, 7}, "Day \u00B7 Wed, Jan 14", "Day \u00B7 Jan 14"},
      {{Resolution::week, CalendarDate{2026, 1, 14}, 7}, "Week \u00B7 Jan 11\u201317, 2026", "Week \u00B7 Jan 11\u201317"},
      {{Resolution::week, CalendarDate{2026, 4, 1}, 7}, "Week \u00B7 Mar 29\u2013Apr 4, 2026", "Week \u00B7 Mar 29\u2013Apr 4"},
      {{Resolution::week, CalendarDate{2026, 1, 1}, 7}, "Week \u00B7 Dec 28, 2025\u2013Jan 3, 2026",
       "Week \u00B7 Dec 28, 2025\u2013Jan 3, 2026"},
      {{Resolution::month, CalendarDate{2026, 1, 31}, 7}, "Month \u00B7 January 2026", "Month \u00B7 Jan 2026"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.selection.title(), c.full);
    EXPECT_EQ(c.selection.title(true), c.compact);
  }
  const Selection week(Resolution::week, CalendarDate{2026, 1, 14}, 7);
  EXPECT_EQ(week.previous().destinationLabel("Previous"), "Previous Week, Jan 4\u201310, 2026");
  EXPECT_EQ(week.next().destinationLabel("Next"), "Next Week, Jan 18\u201324, 2026");
  EXPECT_EQ(Selection(Resolution::month, CalendarDate{2026, 1, 1}, 7).destinationLabel("Next"), "Next Month, January 2026");
}

TEST_P(TimelinePeriodSelection, TitlesUseTheCurrentLocalesNames) {
  qv::testing::LocalZoneScope german(GetParam().name, "de", "DE");
  EXPECT_EQ(Selection(Resolution::month, CalendarDate{2026, 3, 5}, 1).title(), "Month \u00B7 M\u00E4rz 2026");
}

TEST_P(TimelinePeriodSelection, ATimeOfDayIsDroppedFromAnchorsAndContains) {
  const DateTime lateWednesday = qv::testing::localAt(2026, 1, 14, 23, 59);
  const Selection week(Resolution::week, lateWednesday, 7);
  EXPECT_EQ(week, Selection(Resolution::week, CalendarDate{2026, 1, 14}, 7));
  EXPECT_EQ(week.anchor(), (CalendarDate{2026, 1, 14}));
  EXPECT_EQ(Selection(Resolution::day, CalendarDate{2026, 1, 1}, 7).withAnchor(lateWednesday),
            Selection(Resolution::day, CalendarDate{2026, 1, 14}, 7));
  EXPECT_TRUE(week.contains(qv::testing::localAt(2026, 1, 17, 23, 59)));
  EXPECT_TRUE(week.contains(qv::testing::localAt(2026, 1, 11, 0, 0)));
  EXPECT_FALSE(week.contains(qv::testing::localAt(2026, 1, 18, 0, 0)));
  EXPECT_FALSE(week.contains(qv::testing::localAt(2026, 1, 10, 23, 59)));
  // A UTC date-time counts by its local date.
  const DateTime utc = DateTime::utc(qv::testing::localAt(2026, 1, 17, 23, 30).instant());
  EXPECT_TRUE(week.contains(utc));
}

TEST_P(TimelinePeriodSelection, EqualityAndHashTakeAllThreeFields) {
  const Selection monday(Resolution::week, CalendarDate{2026, 1, 12}, 1);
  const Selection wednesday(Resolution::week, CalendarDate{2026, 1, 14}, 1);
  EXPECT_EQ(monday.start(), wednesday.start());
  EXPECT_NE(monday, wednesday) << "the same week through another anchor";
  EXPECT_NE(monday, Selection(Resolution::week, CalendarDate{2026, 1, 12}, 7));
  EXPECT_NE(monday, Selection(Resolution::day, CalendarDate{2026, 1, 12}, 1));
  EXPECT_EQ(monday, Selection(Resolution::week, qv::testing::localAt(2026, 1, 12, 8, 0), 1));
  const std::hash<Selection> hash;
  EXPECT_EQ(hash(monday), hash(Selection(Resolution::week, CalendarDate{2026, 1, 12}, 1)));
  const std::unordered_set<Selection> set = {monday, wednesday, Selection(Resolution::week, CalendarDate{2026, 1, 12}, 7),
                                             Selection(Resolution::week, CalendarDate{2026, 1, 12}, 1)};
  EXPECT_EQ(set.size(), 3u);
}

TEST_P(TimelinePeriodSelection, AFirstDayOfTheWeekOutsideOneToSevenIsRefused) {
  EXPECT_THROW(Selection(Resolution::week, CalendarDate{2026, 1, 12}, 0), std::invalid_argument);
  EXPECT_THROW(Selection(Resolution::week, CalendarDate{2026, 1, 12}, 8), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Zones, TimelinePeriodSelection,
                         ::testing::Values(Zone{"America/New_York", {2026, 3, 4}, {2026, 10, 29}},
                                           Zone{"Europe/Berlin", {2026, 3, 26}, {2026, 10, 22}}),
                         [](const ::testing::TestParamInfo<Zone>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == '/') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace qv::period_selection_test
