// The week overview under Xvfb over the real period controller, with day
// summaries given as the summary source would have computed them: the facts
// and the coverage note of a day row, the coverage bar as drawn, the
// loading, error and refresh faces, the refresh timer that runs only while
// the week holds today, and a row that opens its day.
#include <gtest/gtest.h>

#include "base/async/detach.h"
#include "quillvane/screens/tracker/timeline/timeline_period_gui_test_support.h"
#include "quillvane/screens/tracker/timeline/timeline_period_text.h"
#include "quillvane/screens/tracker/timeline/timeline_week_overview.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"

namespace qv {
namespace {

using timeline_test::emptySummary;
using namespace std::chrono_literals;
using timeline_test::kToday;

TimelineDaySummary partialToday() {
  TimelineDaySummary s = emptySummary(kToday);
  s.acceptedDuration = 1h;
  s.suggestedDuration = 30min;
  s.unresolvedSuggestionCount = 1;
  s.coverage = TimelineDayCoverage::partial;
  return s;
}

class TimelineWeekOverviewTest : public timeline_test::PeriodGuiWorld {
 protected:
  void TearDown() override {
    overview_.reset();
    PeriodGuiWorld::TearDown();
  }
  void showWeek(std::chrono::milliseconds interval = TimelineSummaryOverview::kRefreshInterval) {
    ASSERT_TRUE(navigate(week(kToday)));
    overview_ = std::make_unique<TimelineWeekOverview>(period_, interval);
    show(*overview_);
  }
  Gtk::Widget& row(CalendarDate day) { return named(*overview_, "timeline-week-day-" + timelineIsoDate(day)); }
  std::vector<std::string> factsShown(CalendarDate day) {
    std::vector<std::string> out;
    for (Gtk::Widget* w : findAll(row(day), "timeline-week-fact")) out.push_back(dynamic_cast<Gtk::Label*>(w)->get_text());
    return out;
  }

  std::unique_ptr<TimelineWeekOverview> overview_;
};

TEST(TimelineWeekOverview, FactsOfASummary) {
  qv::testing::LocalZoneScope zone("UTC");
  struct Row {
    const char* what;
    std::function<void(TimelineDaySummary&)> shape;
    std::vector<std::string> facts;
  };
  const CalendarDate past{2026, 3, 9};
  const Row rows[] = {
      {"work in progress", [](TimelineDaySummary& s) { s = partialToday(); },
       {"1h accepted", "30m suggested", "1 unresolved suggestion", "Coverage in progress"}},
      {"a known empty past day", [](TimelineDaySummary&) {}, {"No suggestions remaining", "No recorded activity"}},
      {"only idle", [](TimelineDaySummary& s) { s.confirmedIdleDuration = 2h; },
       {"2h confirmed idle", "No suggestions remaining"}},
      {"idle beside a break", [](TimelineDaySummary& s) {
         s.confirmedIdleDuration = 2h;
         s.breakDuration = 15min;
       },
       {"15m break", "No suggestions remaining"}},
      {"an outage", [](TimelineDaySummary& s) {
         s.coverage = TimelineDayCoverage::captureOutage;
         s.captureOutageDuration = 45min;
         s.activityChoiceCount = 1;
       },
       {"Activity choice needed", "45m capture outage"}},
      {"unknown coverage", [](TimelineDaySummary& s) { s.coverage = TimelineDayCoverage::unknown; },
       {"Coverage unknown"}},
      {"two unresolved", [](TimelineDaySummary& s) {
         s.suggestedDuration = 2h;
         s.unresolvedSuggestionCount = 2;
       },
       {"2h suggested", "2 unresolved suggestions"}},
  };
  for (const Row& row : rows) {
    TimelineDaySummary s = emptySummary(past);
    row.shape(s);
    EXPECT_EQ(timelineWeekFacts(s), row.facts) << row.what;
  }
}

TEST_F(TimelineWeekOverviewTest, ADayRowShowsItsFactsNoteAndStripAndSpeaksAsOneButton) {
  summaries_->byDay[kToday] = partialToday();
  showWeek();
  EXPECT_EQ(factsShown(kToday), (std::vector<std::string>{"\u2022 1h accepted", "\u2022 30m suggested",
                                                            "\u2022 1 unresolved suggestion",
                                                            "\u2022 Coverage in progress"}));
  Gtk::Widget& help = named(row(kToday), "timeline-week-help-icon");
  EXPECT_EQ(help.get_tooltip_text(), "Coverage in progress");
  EXPECT_NE(find(row(kToday), "timeline-week-today-icon"), nullptr);
  EXPECT_EQ(named<Gtk::Label>(row(kToday), "timeline-week-strip").get_text(),
            "Strip: 08:00 (UTC+00:00)\u201318:00 (UTC+00:00)");
  EXPECT_EQ(accessibleName(row(kToday)),
            "Tue, Mar 10, today. Coverage in progress. Full-day totals. 1h accepted. 30m suggested. 1 unresolved "
            "suggestion. Coverage in progress. Strip: 08:00 (UTC+00:00)\u201318:00 (UTC+00:00). Open Day view.");
  const CalendarDate monday{2026, 3, 9};
  EXPECT_EQ(find(row(monday), "timeline-week-help-icon"), nullptr) << "a known day has no note";
  EXPECT_EQ(find(row(monday), "timeline-week-today-icon"), nullptr);
}

TEST_F(TimelineWeekOverviewTest, AnOutageShowsTheWarningIcon) {
  TimelineDaySummary outage = emptySummary({2026, 3, 9});
  outage.coverage = TimelineDayCoverage::captureOutage;
  outage.captureOutageDuration = 45min;
  summaries_->byDay[outage.day] = outage;
  showWeek();
  Gtk::Widget& warning = named(row(outage.day), "timeline-week-warning-icon");
  EXPECT_EQ(warning.get_tooltip_text(), "Capture outage");
  EXPECT_EQ(factsShown(outage.day).back(), "\u2022 45m capture outage");
}

TEST_F(TimelineWeekOverviewTest, TheSevenDaysInOrderAndAnUnavailableRowForADayWithoutSummary) {
  const CalendarDate missing{2026, 3, 12};
  summaries_->missing.insert(missing);
  showWeek();
  Gtk::Widget& rows = named(*overview_, "timeline-week-overview");
  int previousY = -1;
  for (const CalendarDate& d : period_->selection().weekDays()) {
    Gtk::Widget& r = row(d);
    int x = 0, y = 0;
    ASSERT_TRUE(r.translate_coordinates(rows, 0, 0, x, y));
    EXPECT_GT(y, previousY) << timelineIsoDate(d);
    previousY = y;
  }
  EXPECT_EQ(timelineIsoDate(period_->selection().weekDays().front()), "2026-03-08");
  EXPECT_EQ(accessibleName(row(missing)), "Thu, Mar 12. Summary unavailable. Open Day view.");
  EXPECT_NE(find(row(missing), "timeline-week-unavailable"), nullptr);
  click(row(missing));
  settleSummaries();
  EXPECT_EQ(period_->selection(), day(missing)) << "an unavailable row still opens its day";
}

TEST_F(TimelineWeekOverviewTest, ARowOpensItsDay) {
  showWeek();
  click(row({2026, 3, 9}));
  settleSummaries();
  EXPECT_EQ(period_->selection(), day({2026, 3, 9}));
  EXPECT_EQ(controller_->selectedDay(), CalendarDate(2026, 3, 9));
}

TEST_F(TimelineWeekOverviewTest, WorkOutsideTheStripCountsButIsNotDrawn) {
  TimelineDaySummary early = emptySummary({2026, 3, 9});
  early.acceptedDuration = 1h;  // 07:00 to 08:00: no portion inside the strip
  TimelineDaySummary morning = early;
  morning.portions = {{TimelineSummaryPortionKind::acceptedWork, early.stripStart, early.stripStart + 5h}};
  const Rgba primary = MaterialTheme::lightScheme().primary;
  auto primaryColumns = [&](const TimelineDaySummary& s) {
    TimelineCoverageBar bar(s);
    bar.set_size_request(200, 8);
    Gtk::OffscreenWindow window;
    window.add(bar);
    window.show_all();
    EXPECT_TRUE(qv::testing::runUntil([&] { return bar.get_allocated_width() == 200; }));
    auto surface = qv::testing::renderWidget(bar);
    int columns = 0;
    for (int x = 0; x < 200; ++x) {
      if (qv::testing::pixelAt(surface, x, 4) == primary.argb()) ++columns;
    }
    window.remove();
    return columns;
  };
  EXPECT_EQ(timelineWeekFacts(early).front(), "1h accepted");
  EXPECT_EQ(primaryColumns(early), 0);
  const int drawn = primaryColumns(morning);
  EXPECT_GE(drawn, 98);
  EXPECT_LE(drawn, 101) << "08:00 to 13:00 is half the strip";
}

TEST_F(TimelineWeekOverviewTest, TheRefreshTimerRunsOnlyWhileTheWeekHoldsToday) {
  showWeek();
  EXPECT_TRUE(overview_->refreshTimerRunning());
  ASSERT_TRUE(navigate(week({2026, 3, 17})));
  EXPECT_FALSE(overview_->refreshTimerRunning()) << "another week";
  ASSERT_TRUE(navigate(week({2026, 3, 11})));
  EXPECT_TRUE(overview_->refreshTimerRunning()) << "back on today's week";
}

TEST_F(TimelineWeekOverviewTest, ATickRefreshesUnderTheThinBarAndThenShowsTheNewRows) {
  showWeek(std::chrono::milliseconds(300));
  const int before = summaries_->loads;
  summaries_->hold.emplace();
  Completer<void> release = *summaries_->hold;
  summaries_->byDay[kToday] = partialToday();
  ASSERT_TRUE(qv::testing::runUntil([&] { return period_->summaryStatus() == TimelineSummaryLoadStatus::refreshing; }));
  ASSERT_TRUE(qv::testing::runUntil([&] { return overview_->refreshBarShown(); }));
  EXPECT_EQ(overview_->shownState(), "content") << "the rows stay under the bar";
  EXPECT_EQ(accessibleName(named(*overview_, "timeline-week-refreshing")), "Refreshing Week overview");
  release.complete();
  ASSERT_TRUE(qv::testing::runUntil([&] {
    return !overview_->refreshBarShown() && period_->summaryStatus() == TimelineSummaryLoadStatus::ready;
  }));
  EXPECT_GT(summaries_->loads, before);
  EXPECT_EQ(factsShown(kToday).front(), "\u2022 1h accepted");
}

TEST_F(TimelineWeekOverviewTest, AFailedLoadShowsTheErrorAndAFailedRefreshTheBannerOverTheOldRows) {
  summaries_->failNext = true;
  showWeek();
  EXPECT_EQ(overview_->shownState(), "error");
  EXPECT_NE(find(*overview_, "timeline-week-error"), nullptr);
  click(overview_->retryButton());
  settleSummaries();
  EXPECT_EQ(overview_->shownState(), "content");
  EXPECT_FALSE(overview_->refreshErrorShown());

  summaries_->failNext = true;
  runTask(period_->retrySummaries());
  settle();
  EXPECT_EQ(period_->summaryStatus(), TimelineSummaryLoadStatus::refreshError);
  EXPECT_TRUE(overview_->refreshErrorShown());
  EXPECT_EQ(overview_->shownState(), "content");
  EXPECT_NE(find(*overview_, "timeline-week-day-2026-03-10"), nullptr) << "previous data is still shown";
  click(overview_->bannerRetryButton());
  settleSummaries();
  EXPECT_FALSE(overview_->refreshErrorShown());
}

TEST_F(TimelineWeekOverviewTest, LoadingShowsTheProgressIndicator) {
  summaries_->hold.emplace();
  Completer<void> release = *summaries_->hold;
  detach([](std::shared_ptr<TimelinePeriodController> p, TimelinePeriodSelection s) -> Task<void> {
    co_await p->select(s);
  }(period_, week(kToday)));
  overview_ = std::make_unique<TimelineWeekOverview>(period_);
  show(*overview_);
  EXPECT_EQ(overview_->shownState(), "loading");
  EXPECT_EQ(accessibleName(named(*overview_, "timeline-week-loading")), "Loading Week overview");
  release.complete();
  settleSummaries();
  EXPECT_EQ(overview_->shownState(), "content");
}

}  // namespace
}  // namespace qv
