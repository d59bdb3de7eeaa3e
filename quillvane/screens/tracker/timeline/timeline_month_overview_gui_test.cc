// The month overview under Xvfb over the real period controller, with day
// summaries given as the summary source would have computed them: the
// compact form under 620 pixels, the selected and today cells, neighbouring
// months' cells that open their own day, and the facts a cell speaks.
#include <gtest/gtest.h>

#include "quillvane/screens/tracker/timeline/timeline_month_overview.h"
#include "quillvane/screens/tracker/timeline/timeline_period_gui_test_support.h"
#include "quillvane/screens/tracker/timeline/timeline_period_text.h"
#include "quillvane/theme/material_theme.h"

namespace qv {
namespace {

using timeline_test::emptySummary;
using namespace std::chrono_literals;
using timeline_test::kToday;

class TimelineMonthOverviewTest : public timeline_test::PeriodGuiWorld {
 protected:
  void TearDown() override {
    overview_.reset();
    PeriodGuiWorld::TearDown();
  }
  void showMonth(TimelinePeriodSelection selection, int width = 396) {
    if (!(period_->selection() == selection)) {
      ASSERT_TRUE(navigate(selection));
    }
    overview_ = std::make_unique<TimelineMonthOverview>(period_);
    show(*overview_, width);
    settle();
  }
  Gtk::ToggleButton& cell(CalendarDate d) {
    return named<Gtk::ToggleButton>(*overview_, "timeline-month-day-" + timelineIsoDate(d));
  }

  std::unique_ptr<TimelineMonthOverview> overview_;
};

TEST_F(TimelineMonthOverviewTest, CompactBelow620PixelsAndFullFrom620) {
  struct Row {
    int width;
    bool compact;
    const char* sunday;
  };
  for (const Row& row : {Row{619, true, "S"}, Row{620, false, "Sun"}}) {
    SCOPED_TRACE(row.width);
    overview_.reset();
    window_.reset();
    showMonth(month(kToday), row.width);
    ASSERT_TRUE(qv::testing::runUntil([&] { return overview_->get_allocated_width() == row.width; }));
    settle();
    EXPECT_EQ(overview_->compact(), row.compact);
    const std::vector<std::string> weekdays = texts(named(*overview_, "timeline-month-weekdays"));
    ASSERT_EQ(weekdays.size(), 7u);
    EXPECT_EQ(weekdays.front(), row.sunday);
    EXPECT_EQ(findAll(*overview_, "timeline-month-caption").empty(), row.compact) << "captions only when there is room";
  }
}

TEST_F(TimelineMonthOverviewTest, NextFromThe31stSelectsTheShorterMonthsLastDay) {
  showMonth(month({2026, 1, 31}));
  EXPECT_TRUE(cell({2026, 1, 31}).get_active());
  ASSERT_TRUE(runTask(period_->next()));
  settleSummaries();
  EXPECT_TRUE(cell({2026, 2, 28}).get_active());
  EXPECT_FALSE(cell({2026, 2, 1}).get_active());
  EXPECT_NE(accessibleName(cell({2026, 2, 28})).find("in selected month, selected, "), std::string::npos);
}

TEST_F(TimelineMonthOverviewTest, NeighbouringMonthsCellsHaveTheirSummariesAndOpenTheirDay) {
  TimelineDaySummary april = emptySummary({2026, 4, 2});
  april.suggestedDuration = 1h;
  april.unresolvedSuggestionCount = 2;
  summaries_->byDay[april.day] = april;
  showMonth(month(kToday));
  // March 2026 begins on a Sunday: the grid runs from March 1 to April 11.
  EXPECT_EQ(timelineIsoDate(period_->selection().monthGridDays().front()), "2026-03-01");
  Gtk::ToggleButton& neighbour = cell(april.day);
  EXPECT_EQ(accessibleName(neighbour),
            "Thursday, April 2, 2026, outside selected month, Coverage unknown, Activity present, 2 unresolved "
            "suggestions. Open Day view. 33 of 42.");
  std::vector<std::string> tips;
  for (Gtk::Widget* icon : findAll(neighbour, "timeline-month-icon")) tips.push_back(icon->get_tooltip_text());
  EXPECT_EQ(tips, (std::vector<std::string>{"Coverage unknown", "Activity present", "2 unresolved suggestions"}));
  click(neighbour);
  settleSummaries();
  EXPECT_EQ(period_->selection(), day(april.day));
}

TEST_F(TimelineMonthOverviewTest, TodaySelectedShowsTheCheckOnTodaysTint) {
  showMonth(month(kToday), 640);
  Gtk::ToggleButton& today = cell(kToday);
  EXPECT_NE(find(today, "timeline-month-selected-icon"), nullptr);
  EXPECT_EQ(find(today, "timeline-month-today-icon"), nullptr) << "the check replaces the today icon";
  EXPECT_EQ(named<Gtk::Label>(today, "timeline-month-day-number").get_label(), "<b>10</b>");
  EXPECT_EQ(accessibleName(today),
            "Tuesday, March 10, 2026, in selected month, selected, today, Coverage in progress. Open Day view. 10 of "
            "42.");
  auto surface = qv::testing::renderWidget(today);
  const guint32 centre = qv::testing::pixelAt(surface, today.get_allocated_width() - 8, today.get_allocated_height() / 2);
  EXPECT_NE(centre, MaterialTheme::lightScheme().surface.argb()) << "today keeps its tint when selected";
  EXPECT_NE(centre, 0u);
}

TEST_F(TimelineMonthOverviewTest, APastDayWithNothingReadsNoNavigationIndicators) {
  showMonth(month(kToday), 640);
  Gtk::ToggleButton& past = cell({2026, 3, 2});
  EXPECT_TRUE(findAll(past, "timeline-month-icon").empty());
  EXPECT_EQ(named<Gtk::Label>(past, "timeline-month-caption").get_text(), "No navigation indicators");
  TimelineDaySummary one = emptySummary({2026, 3, 3});
  one.unresolvedSuggestionCount = 1;
  EXPECT_EQ(timelineMonthFacts(one), std::vector<std::string>{"1 unresolved suggestion"});
  EXPECT_EQ(timelineMonthIconTips(one), std::vector<std::string>{"1 unresolved suggestion"});
}

TEST_F(TimelineMonthOverviewTest, ACellWithoutSummaryIsUnavailable) {
  summaries_->missing.insert({2026, 3, 4});
  showMonth(month(kToday));
  Gtk::ToggleButton& missing = cell({2026, 3, 4});
  EXPECT_EQ(accessibleName(missing), "Wednesday, March 4, 2026, summary unavailable. Open Day view. 4 of 42.");
  EXPECT_EQ(named(missing, "timeline-month-unavailable-icon").get_tooltip_text(), "Summary unavailable");
}

TEST_F(TimelineMonthOverviewTest, TheMonthsTimerFollowsTheCalendarMonthNotTheGrid) {
  showMonth(month(kToday));
  EXPECT_TRUE(overview_->refreshTimerRunning());
  // February's grid ends on March 14, which holds today; the month does not.
  ASSERT_TRUE(runTask(period_->previous()));
  settleSummaries();
  EXPECT_FALSE(overview_->refreshTimerRunning());
  EXPECT_EQ(period_->summaries().back().day, CalendarDate(2026, 3, 14));
}

}  // namespace
}  // namespace qv
