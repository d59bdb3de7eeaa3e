// The day summary source over the real review service, review store and
// Epoch store, with the capture gaps the coordinator publishes: one read per
// range at the clamped as-of instant, accepted Epochs and open suggestions
// cut into days, coverage by freshness, today and capture gaps, and the
// refusals that never reach the review.
#include <gtest/gtest.h>

#include "quillvane/screens/tracker/timeline/timeline_period_test_support.h"

namespace qv::day_summaries_test {
namespace {

using namespace timeline_test;

using C = TimelineDayCoverage;
using std::chrono::hours;
using std::chrono::minutes;

class TimelineDaySummaries : public PeriodWorld {
 protected:
  void openSource() {
    open(summarySource_);
    summaries_ = std::make_shared<ProductionTimelineDaySummarySource>(service_, &runtime_, clock_);
  }
  TimelineSummaryRangeResult loadRange(std::vector<CalendarDate> days) {
    return runTask(summaries_->loadRange(std::move(days)));
  }
  static std::vector<CalendarDate> daysOf(const TimelinePeriodSelection& selection) { return selection.summaryDays(); }
  void publishGaps(std::vector<autotracking::AutotrackingCaptureGap> gaps) {
    auto ui = std::make_shared<autotracking::AutotrackingUiState>(*runtime_.value());
    ui->captureGaps = std::move(gaps);
    runtime_.setValue(ui);
  }
  static std::vector<C> coverageOf(const TimelineSummaryRangeResult& result) {
    std::vector<C> coverage;
    for (const auto& day : result.days) coverage.push_back(day.coverage);
    return coverage;
  }
};

TEST_P(TimelineDaySummaries, APastMonthIsReadOnceAtItsEndAndKnownOnlyWhenFresh) {
  openSource();
  const TimelinePeriodSelection january(TimelineResolution::month, CalendarDate{2026, 1, 10}, 7);
  const std::vector<CalendarDate> grid = daysOf(january);
  const TimelineSummaryRangeResult fresh = loadRange(grid);
  ASSERT_EQ(summarySource_->summaryWindows.size(), 1u);
  const Instant end = localMidnight(calendarDayOffset(grid.back(), 1));
  EXPECT_EQ(summarySource_->summaryWindows[0], std::make_pair(localMidnight(grid.front()), end));
  EXPECT_EQ(summarySource_->summaryAsOfs[0], end) << "the past range is read as of its end";
  ASSERT_EQ(fresh.days.size(), 42u);
  EXPECT_TRUE(fresh.timing.has_value());
  EXPECT_EQ(fresh.days.front().day, grid.front());
  EXPECT_EQ(fresh.days.back().day, grid.back());
  for (const auto& day : fresh.days) {
    EXPECT_EQ(day.coverage, C::known);
    EXPECT_TRUE(day.isKnownNoActivity());
    EXPECT_FALSE(day.isToday);
  }

  summarySource_->freshThroughAsOf = false;
  summarySource_->summary.freshness = autotracking::AutotrackingProjectionFreshness{end, end - hours(1)};
  EXPECT_EQ(coverageOf(loadRange(grid)), std::vector<C>(42, C::unknown));
  summarySource_->summary.freshness.reset();
  EXPECT_EQ(coverageOf(loadRange(grid)), std::vector<C>(42, C::unknown));
}

TEST_P(TimelineDaySummaries, TheCurrentWeekIsPartialTodayAndUnknownAfterIt) {
  openSource();
  const TimelinePeriodSelection week(TimelineResolution::week, CalendarDate{2026, 3, 10}, 7);
  const TimelineSummaryRangeResult result = loadRange(daysOf(week));
  EXPECT_EQ(summarySource_->summaryAsOfs[0], clock_.now());
  EXPECT_EQ(coverageOf(result),
            (std::vector<C>{C::known, C::known, C::partial, C::unknown, C::unknown, C::unknown, C::unknown}));
  EXPECT_TRUE(result.days[2].isToday);
}

TEST_P(TimelineDaySummaries, ACaptureGapMakesItsDayAnOutageAndAnOpenOneCountsToNow) {
  openSource();
  publishGaps({
      {local(2026, 3, 9, 12), local(2026, 3, 9, 12, 2), autotracking::AutotrackingCaptureGapReason::livenessLost},
      {local(2026, 3, 10, 8, 30), std::nullopt, autotracking::AutotrackingCaptureGapReason::initializationFailed},
  });
  const TimelinePeriodSelection week(TimelineResolution::week, CalendarDate{2026, 3, 10}, 7);
  const TimelineSummaryRangeResult result = loadRange(daysOf(week));
  EXPECT_EQ(result.days[1].coverage, C::captureOutage);
  EXPECT_EQ(result.days[1].captureOutageDuration, minutes(2));
  EXPECT_EQ(result.days[2].coverage, C::captureOutage);
  EXPECT_EQ(result.days[2].captureOutageDuration, minutes(90));
  EXPECT_EQ(result.days[3].captureOutageDuration, Duration{0}) << "an open gap ends at asOf";
  EXPECT_EQ(result.days[0].coverage, C::known);
}

TEST_P(TimelineDaySummaries, AcceptedEpochsAndOpenSuggestionsAreCutIntoTheirDays) {
  add(test::correctionEpoch("early", local(2026, 3, 9, 7), local(2026, 3, 9, 9)));
  add(test::correctionEpoch("late", local(2026, 3, 9, 8, 30), local(2026, 3, 9, 10)));
  summarySource_->summary.suggestions = {
      {"overnight", local(2026, 3, 9, 23), local(2026, 3, 10, 1), {}},
  };
  openSource();
  const TimelinePeriodSelection week(TimelineResolution::week, CalendarDate{2026, 3, 10}, 7);
  const TimelineSummaryRangeResult result = loadRange(daysOf(week));
  const TimelineDaySummary& monday = result.days[1];
  EXPECT_EQ(monday.acceptedDuration, hours(3));
  ASSERT_FALSE(monday.portions.empty());
  EXPECT_EQ(monday.portions[0].kind, TimelineSummaryPortionKind::acceptedWork);
  EXPECT_EQ(monday.portions[0].start, local(2026, 3, 9, 8));
  EXPECT_EQ(monday.unresolvedSuggestionCount, 1);
  EXPECT_EQ(monday.suggestedDuration, hours(1));
  EXPECT_EQ(result.days[2].unresolvedSuggestionCount, 1);
  EXPECT_EQ(result.days[2].suggestedDuration, hours(1));
  EXPECT_TRUE(monday.hasActivity());
}

TEST_P(TimelineDaySummaries, AnEmptyListAndAGappedListNeverReachTheReview) {
  openSource();
  const TimelineSummaryRangeResult empty = loadRange({});
  EXPECT_TRUE(empty.days.empty());
  EXPECT_FALSE(empty.timing.has_value());
  try {
    loadRange({{2026, 1, 1}, {2026, 1, 3}});
    ADD_FAILURE() << "accepted";
  } catch (const tracking::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "Summary days must be ordered and contiguous.");
  }
  std::vector<CalendarDate> tooMany;
  for (int i = 0; i < 44; ++i) tooMany.push_back(calendarDayOffset(CalendarDate{2026, 1, 1}, i));
  try {
    loadRange(tooMany);
    ADD_FAILURE() << "accepted";
  } catch (const tracking::ArgumentError& error) {
    EXPECT_STREQ(error.what(), "A summary window must be a bounded period.");
  }
  EXPECT_TRUE(summarySource_->summaryWindows.empty());
  EXPECT_FALSE(service_->lastOperationTiming().has_value());
}

TEST_P(TimelineDaySummaries, AFailedReadFailsTheWholeLoad) {
  openSource();
  summarySource_->failNextSummary = true;
  const TimelinePeriodSelection week(TimelineResolution::week, CalendarDate{2026, 3, 10}, 7);
  EXPECT_THROW(loadRange(daysOf(week)), tracking::StateError);
  EXPECT_EQ(loadRange(daysOf(week)).days.size(), 7u);
}

INSTANTIATE_TEST_SUITE_P(Zones, TimelineDaySummaries, ::testing::ValuesIn(kPeriodZones), periodZoneName);

}  // namespace
}  // namespace qv::day_summaries_test
