// The per-day cut of one range read, over scripted inputs in zones with
// daylight saving: union lengths, the working-hours strip and its
// portions, midnight-crossing intervals, capture outages and coverage.
#include "quillvane/screens/tracker/timeline/timeline_day_summaries.h"

#include <gtest/gtest.h>

#include "base/time/time_zone.h"
#include "quillvane/screens/tracker/timeline/timeline_period_selection.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "tracking_contracts/errors.h"

namespace qv::day_summaries_unit_test {
namespace {

using autotracking::AutotrackingCaptureGap;
using autotracking::AutotrackingEvidenceInterval;
using autotracking::AutotrackingProjectionFreshness;
using autotracking::AutotrackingRangeSummaryInputs;
using TimelineDaySummariesKind = TimelineSummaryPortionKind;
using std::chrono::hours;
using std::chrono::minutes;

struct Zone {
  const char* name;
  CalendarDate shortDay;  // 23 hours
  CalendarDate longDay;   // 25 hours
};

class TimelineDaySummaries : public ::testing::TestWithParam<Zone> {
 protected:
  static Instant local(CalendarDate day, int hour, int minute = 0) {
    return testing::localAt(day.year, day.month, day.day, hour, minute).instant();
  }
  static AutotrackingEvidenceInterval span(CalendarDate day, int fromHour, int toHour, int fromMinute = 0,
                                           int toMinute = 0) {
    return {local(day, fromHour, fromMinute), local(day, toHour, toMinute)};
  }
  static std::vector<CalendarDate> daysFrom(CalendarDate first, int count) {
    std::vector<CalendarDate> days;
    for (int i = 0; i < count; ++i) days.push_back(calendarDayOffset(first, i));
    return days;
  }
  // Fresh through the as-of instant unless told otherwise.
  static AutotrackingRangeSummaryInputs fresh(Instant asOf) {
    AutotrackingRangeSummaryInputs inputs;
    inputs.freshness = AutotrackingProjectionFreshness{asOf, asOf};
    return inputs;
  }
  // Three past days read at the end of their window, today being long after.
  std::vector<TimelineDaySummary> past(const AutotrackingRangeSummaryInputs& inputs,
                                       const std::vector<AutotrackingCaptureGap>& gaps = {}) {
    return buildTimelineDaySummaries(days_, inputs, gaps, end_, end_ + hours(24 * 30));
  }

  testing::LocalZoneScope zone_{GetParam().name};
  const CalendarDate day_{2026, 1, 14};
  const std::vector<CalendarDate> days_ = daysFrom({2026, 1, 13}, 3);
  const Instant end_ = localMidnight({2026, 1, 16});
};

TEST_P(TimelineDaySummaries, WorkBeforeTheStripCountsFullyButItsPortionStartsAtEight) {
  AutotrackingRangeSummaryInputs inputs = fresh(end_);
  inputs.committedWork = {span(day_, 7, 9)};
  const TimelineDaySummary summary = past(inputs)[1];
  EXPECT_EQ(summary.day, day_);
  EXPECT_EQ(summary.acceptedDuration, hours(2));
  ASSERT_EQ(summary.portions.size(), 1u);
  EXPECT_EQ(summary.portions[0], (TimelineSummaryPortion{TimelineDaySummariesKind::acceptedWork, local(day_, 8), local(day_, 9)}));
  EXPECT_TRUE(summary.hasActivity());
  EXPECT_FALSE(summary.isKnownNoActivity());
}

TEST_P(TimelineDaySummaries, UnionLengthsJoinOverlappingAndTouchingIntervals) {
  struct Case {
    const char* name;
    std::vector<AutotrackingEvidenceInterval> intervals;
    Duration length;
  };
  const Case cases[] = {
      {"none", {}, Duration{0}},
      {"overlapping", {span(day_, 9, 11), span(day_, 10, 12)}, hours(3)},
      {"touching", {span(day_, 10, 11), span(day_, 9, 10)}, hours(2)},
      {"contained", {span(day_, 9, 12), span(day_, 10, 11)}, hours(3)},
      {"apart", {span(day_, 13, 14), span(day_, 9, 9, 0, 30)}, minutes(90)},
  };
  for (const Case& c : cases) EXPECT_EQ(timelineUnionLength(c.intervals), c.length) << c.name;

  AutotrackingRangeSummaryInputs inputs = fresh(end_);
  inputs.committedWork = {span(day_, 9, 11), span(day_, 10, 12), span(day_, 13, 13), span(day_, 15, 14)};
  inputs.breaks = {span(day_, 12, 12, 0, 30)};
  const TimelineDaySummary summary = past(inputs)[1];
  EXPECT_EQ(summary.acceptedDuration, hours(3)) << "zero-length and reversed intervals are dropped";
  EXPECT_EQ(summary.breakDuration, minutes(30));
  EXPECT_EQ(summary.portions.size(), 3u);
}

TEST_P(TimelineDaySummaries, PortionsComeAcceptedFirstAndChoicesAndOutagesHaveNone) {
  AutotrackingRangeSummaryInputs inputs = fresh(end_);
  inputs.confirmedIdle = {span(day_, 16, 17)};
  inputs.breaks = {span(day_, 12, 13)};
  inputs.suggestedWork = {span(day_, 14, 15)};
  inputs.committedWork = {span(day_, 10, 11), span(day_, 9, 10)};
  inputs.unresolvedHiddenActivity = {span(day_, 11, 12), span(day_, 20, 21)};
  const std::vector<AutotrackingCaptureGap> gaps = {{local(day_, 17), local(day_, 17, 10)}};
  const TimelineDaySummary summary = past(inputs, gaps)[1];
  std::vector<TimelineDaySummariesKind> kinds;
  for (const auto& portion : summary.portions) kinds.push_back(portion.kind);
  EXPECT_EQ(kinds, (std::vector<TimelineDaySummariesKind>{TimelineDaySummariesKind::acceptedWork, TimelineDaySummariesKind::acceptedWork, TimelineDaySummariesKind::suggestedWork, TimelineDaySummariesKind::breakTime,
                                      TimelineDaySummariesKind::confirmedIdle}));
  EXPECT_EQ(summary.portions[0].start, local(day_, 10)) << "the inputs' own order";
  EXPECT_EQ(summary.activityChoiceCount, 2);
  EXPECT_EQ(summary.unresolvedSuggestionCount, 1);
  EXPECT_EQ(summary.confirmedIdleDuration, hours(1));
  EXPECT_EQ(summary.captureOutageDuration, minutes(10));
  EXPECT_EQ(summary.coverage, TimelineDayCoverage::captureOutage);
}

TEST_P(TimelineDaySummaries, ASuggestionOverMidnightCountsOnBothDays) {
  AutotrackingRangeSummaryInputs inputs = fresh(end_);
  inputs.suggestedWork = {{local(day_, 23), local(calendarDayOffset(day_, 1), 1)}};
  inputs.unresolvedHiddenActivity = {{local(day_, 23, 30), local(calendarDayOffset(day_, 1), 0, 30)}};
  const std::vector<TimelineDaySummary> summaries = past(inputs);
  EXPECT_EQ(summaries[0].unresolvedSuggestionCount, 0);
  for (int i : {1, 2}) {
    EXPECT_EQ(summaries[i].unresolvedSuggestionCount, 1);
    EXPECT_EQ(summaries[i].activityChoiceCount, 1);
    EXPECT_EQ(summaries[i].suggestedDuration, hours(1));
    EXPECT_TRUE(summaries[i].portions.empty()) << "outside the strip";
  }
}

TEST_P(TimelineDaySummaries, DaysOfTwentyThreeAndTwentyFiveHoursKeepTheirStripAtEightToSix) {
  const Zone zone = GetParam();
  for (const CalendarDate day : {zone.shortDay, zone.longDay}) {
    const std::vector<CalendarDate> days = daysFrom(day, 1);
    const Instant start = localMidnight(day);
    const Instant end = localMidnight(calendarDayOffset(day, 1));
    AutotrackingRangeSummaryInputs inputs = fresh(end);
    inputs.committedWork = {{start, end}};
    const TimelineDaySummary summary = buildTimelineDaySummaries(days, inputs, {}, end, end + hours(48))[0];
    const Duration length = end - start;
    EXPECT_EQ(summary.acceptedDuration, length);
    EXPECT_EQ(length, day == zone.shortDay ? hours(23) : hours(25));
    const LocalDateTime from = toLocalDateTime(summary.stripStart, TimeZone::local());
    const LocalDateTime to = toLocalDateTime(summary.stripEnd, TimeZone::local());
    EXPECT_EQ(from.hour, 8);
    EXPECT_EQ(from.day, day.day);
    EXPECT_EQ(to.hour, 18);
    EXPECT_EQ(summary.stripEnd - summary.stripStart, hours(10));
    ASSERT_EQ(summary.portions.size(), 1u);
    EXPECT_EQ(summary.portions[0].start, summary.stripStart);
    EXPECT_EQ(summary.portions[0].end, summary.stripEnd);
    EXPECT_EQ(summary.coverage, TimelineDayCoverage::known);
  }
}

TEST_P(TimelineDaySummaries, CoverageFollowsOutagesTodayAndTheProjectionsFreshness) {
  // The week of Sunday Jan 11, read on Wednesday the 14th at 10:00.
  const std::vector<CalendarDate> week = daysFrom({2026, 1, 11}, 7);
  const Instant now = local(day_, 10);
  AutotrackingRangeSummaryInputs inputs = fresh(now);
  inputs.confirmedIdle = {span({2026, 1, 12}, 9, 17)};
  const std::vector<AutotrackingCaptureGap> gaps = {
      {local({2026, 1, 11}, 12), local({2026, 1, 11}, 12, 1)},  // one minute is enough
      {local(day_, 9), std::nullopt},                         // still open: counts to asOf
  };
  const std::vector<TimelineDaySummary> summaries = buildTimelineDaySummaries(week, inputs, gaps, now, now);
  std::vector<TimelineDayCoverage> coverage;
  for (const auto& summary : summaries) coverage.push_back(summary.coverage);
  using C = TimelineDayCoverage;
  EXPECT_EQ(coverage, (std::vector<C>{C::captureOutage, C::known, C::known, C::captureOutage, C::unknown,
                                      C::unknown, C::unknown}));
  EXPECT_EQ(summaries[0].captureOutageDuration, minutes(1));
  EXPECT_EQ(summaries[3].captureOutageDuration, hours(1));
  EXPECT_TRUE(summaries[3].isToday);
  EXPECT_FALSE(summaries[2].isToday);
  EXPECT_TRUE(summaries[1].isConfirmedIdle());
  EXPECT_TRUE(summaries[2].isKnownNoActivity());
  EXPECT_FALSE(summaries[1].isKnownNoActivity());

  const std::vector<TimelineDaySummary> withoutGaps = buildTimelineDaySummaries(week, inputs, {}, now, now);
  EXPECT_EQ(withoutGaps[3].coverage, C::partial);
  EXPECT_EQ(withoutGaps[4].coverage, C::unknown) << "tomorrow";

  inputs.freshness = AutotrackingProjectionFreshness{now, now - minutes(5)};
  EXPECT_EQ(buildTimelineDaySummaries(week, inputs, {}, now, now)[2].coverage, C::unknown) << "stale projection";
  inputs.freshness.reset();
  EXPECT_EQ(buildTimelineDaySummaries(week, inputs, {}, now, now)[2].coverage, C::unknown) << "no projection";
}

TEST_P(TimelineDaySummaries, TodayReadAfterItsEndIsKnown) {
  // asOf clamped to the window's end while the clock still says today.
  const std::vector<CalendarDate> one = daysFrom(day_, 1);
  const Instant end = localMidnight(calendarDayOffset(day_, 1));
  const TimelineDaySummary summary = buildTimelineDaySummaries(one, fresh(end), {}, end, end - minutes(1))[0];
  EXPECT_TRUE(summary.isToday);
  EXPECT_EQ(summary.coverage, TimelineDayCoverage::known);
}

TEST_P(TimelineDaySummaries, DaysMustBeOrderedAndContiguous) {
  const std::vector<std::vector<CalendarDate>> refused = {
      {{2026, 1, 1}, {2026, 1, 3}},
      {{2026, 1, 2}, {2026, 1, 1}},
      {{2026, 1, 1}, {2026, 1, 1}},
  };
  for (const auto& days : refused) {
    try {
      requireContiguousSummaryDays(days);
      ADD_FAILURE() << "accepted";
    } catch (const tracking::ArgumentError& error) {
      EXPECT_STREQ(error.what(), "Summary days must be ordered and contiguous.");
    }
  }
  EXPECT_NO_THROW(requireContiguousSummaryDays(daysFrom({2025, 12, 30}, 42)));
  EXPECT_NO_THROW(requireContiguousSummaryDays({}));
}

INSTANTIATE_TEST_SUITE_P(Zones, TimelineDaySummaries,
                         ::testing::Values(Zone{"America/New_York", {2026, 3, 8}, {2026, 11, 1}},
                                           Zone{"Europe/Berlin", {2026, 3, 29}, {2026, 10, 25}}),
                         [](const ::testing::TestParamInfo<Zone>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == '/') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace qv::day_summaries_unit_test
