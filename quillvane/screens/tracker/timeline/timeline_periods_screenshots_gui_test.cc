// Screenshots of the period chooser and the week and month overviews in the
// light and dark themes, each checked for what it draws: sizes, the order
// of rows and texts shown.
#include <gtest/gtest.h>

#include "base/async/detach.h"
#include "quillvane/screens/tracker/timeline/timeline_month_overview.h"
#include "quillvane/screens/tracker/timeline/timeline_period_chooser.h"
#include "quillvane/screens/tracker/timeline/timeline_period_gui_test_support.h"
#include "quillvane/screens/tracker/timeline/timeline_period_text.h"
#include "quillvane/widgets/testing/themed_screenshot.h"

namespace qv {
namespace {

using timeline_test::emptySummary;
using namespace std::chrono_literals;
using timeline_test::kToday;

const std::pair<ThemeMode, const char*> kTimelinePeriodsScreenshotsThemes[] = {{ThemeMode::light, "light"}, {ThemeMode::dark, "dark"}};

class TimelinePeriodScreenshots : public timeline_test::PeriodGuiWorld {
 protected:
  void SetUp() override {
    PeriodGuiWorld::SetUp();
    TimelineDaySummary today = emptySummary(kToday);
    today.acceptedDuration = 2h;
    today.suggestedDuration = 45min;
    today.unresolvedSuggestionCount = 2;
    today.portions = {{TimelineSummaryPortionKind::acceptedWork, today.stripStart + 1h, today.stripStart + 3h},
                      {TimelineSummaryPortionKind::suggestedWork, today.stripStart + 3h, today.stripStart + 3h + 45min}};
    summaries_->byDay[kToday] = today;
    TimelineDaySummary monday = emptySummary({2026, 3, 9});
    monday.acceptedDuration = 6h;
    monday.breakDuration = 30min;
    monday.portions = {{TimelineSummaryPortionKind::acceptedWork, monday.stripStart + 1h, monday.stripStart + 4h},
                       {TimelineSummaryPortionKind::breakTime, monday.stripStart + 4h, monday.stripStart + 4h + 30min},
                       {TimelineSummaryPortionKind::acceptedWork, monday.stripStart + 5h, monday.stripStart + 8h}};
    summaries_->byDay[monday.day] = monday;
    TimelineDaySummary outage = emptySummary({2026, 3, 5});
    outage.coverage = TimelineDayCoverage::captureOutage;
    outage.captureOutageDuration = 90min;
    summaries_->byDay[outage.day] = outage;
  }
};

TEST_F(TimelinePeriodScreenshots, PeriodChooser) {
  for (const auto& [resolution, name] : {std::pair{TimelineResolution::day, "day"},
                                         std::pair{TimelineResolution::week, "week"},
                                         std::pair{TimelineResolution::month, "month"}}) {
    for (const auto& [mode, theme] : kTimelinePeriodsScreenshotsThemes) {
      SCOPED_TRACE(std::string(name) + "-" + theme);
      qv::TimelinePeriodChooser chooser({resolution, kToday, 7}, kToday, [](TimelinePeriodSelection) {});
      chooser.set_size_request(328, 548);
      qv::testing::captureThemed(chooser, std::string("period-chooser-") + name + "-" + theme, mode);
      auto png = Gdk::Pixbuf::create_from_file(
          (qv::testing::screenshotDirectory() / (std::string("period-chooser-") + name + "-" + theme + ".png")).string());
      EXPECT_GE(png->get_width(), 328);
      EXPECT_GE(png->get_height(), 548) << "the popup's box";
      const std::vector<std::string> shown = texts(chooser);
      ASSERT_GE(shown.size(), 5u);
      EXPECT_EQ((std::vector<std::string>{shown[0], shown[1], shown[2]}),
                (std::vector<std::string>{"Day", "Week", "Month"}));
      EXPECT_EQ(shown[3], resolution == TimelineResolution::month ? "2026" : "March 2026");
      EXPECT_EQ(shown.back(), resolution == TimelineResolution::day
                                  ? "Today"
                                  : (resolution == TimelineResolution::week ? "This week" : "This month"));
    }
  }
}

TEST_F(TimelinePeriodScreenshots, WeekOverview) {
  ASSERT_TRUE(navigate(week(kToday)));
  for (const auto& [mode, theme] : kTimelinePeriodsScreenshotsThemes) {
    {
      TimelineWeekOverview overview(period_);
      overview.set_size_request(396, 700);
      qv::testing::captureThemed(overview, std::string("week-overview-ready-") + theme, mode);
      Gtk::Widget& first = named(overview, "timeline-week-day-2026-03-08");
      Gtk::Widget& last = named(overview, "timeline-week-day-2026-03-14");
      EXPECT_EQ(first.get_allocated_width(), last.get_allocated_width()) << "rows share the width";
      EXPECT_EQ(named<Gtk::Label>(named(overview, "timeline-week-day-2026-03-10"), "timeline-week-date").get_text(),
                "Tue, Mar 10");
    }
    {
      summaries_->hold.emplace();
      Completer<void> release = *summaries_->hold;
      detach(period_->retrySummaries());
      TimelineWeekOverview overview(period_);
      overview.set_size_request(396, 700);
      qv::testing::captureThemed(overview, std::string("week-overview-refreshing-") + theme, mode);
      EXPECT_TRUE(overview.refreshBarShown());
      EXPECT_EQ(named(overview, "timeline-week-refreshing").get_allocated_width(), 396) << "over the rows' top edge";
      release.complete();
      settleSummaries();
    }
  }
  for (const auto& [mode, theme] : kTimelinePeriodsScreenshotsThemes) {
    ASSERT_TRUE(navigate(week({2026, 2, 4})));
    summaries_->failNext = true;
    ASSERT_TRUE(navigate(week({2026, 2, 11})));
    TimelineWeekOverview overview(period_);
    overview.set_size_request(396, 500);
    qv::testing::captureThemed(overview, std::string("week-overview-error-") + theme, mode);
    EXPECT_EQ(overview.shownState(), "error");
    EXPECT_GT(overview.retryButton().get_allocated_width(), 0);
  }
}

TEST_F(TimelinePeriodScreenshots, MonthOverview) {
  ASSERT_TRUE(navigate(month(kToday)));
  for (const auto& [mode, theme] : kTimelinePeriodsScreenshotsThemes) {
    for (const auto& [width, name] : {std::pair{640, "wide"}, std::pair{396, "compact"}}) {
      TimelineMonthOverview overview(period_);
      overview.set_size_request(width, 640);
      show(overview, width, 640);
      ASSERT_TRUE(qv::testing::runUntil([&] { return overview.compact() == (width < 620); }));
      settle();
      Gtk::Widget& first = named(overview, "timeline-month-day-2026-03-01");
      Gtk::Widget& seventh = named(overview, "timeline-month-day-2026-03-07");
      int x = 0, y = 0;
      ASSERT_TRUE(seventh.translate_coordinates(first, 0, 0, x, y));
      EXPECT_EQ(y, 0) << "a week is one row";
      EXPECT_NEAR(x, 6 * first.get_allocated_width(), 7);
      EXPECT_NEAR(first.get_allocated_height(), first.get_allocated_width() / TimelineMonthOverview::kCellAspect, 3);
      window_->remove();
      window_.reset();
      qv::testing::captureThemed(overview, std::string("month-overview-") + name + "-" + theme, mode);
      EXPECT_EQ(overview.compact(), width < 620);
    }
  }
}

}  // namespace
}  // namespace qv
