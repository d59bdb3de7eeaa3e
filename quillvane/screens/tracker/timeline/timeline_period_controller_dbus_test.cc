// The period controller over the real day timeline and review service on a
// fake clock, in zones with daylight saving: navigation and its guard,
// following the current period across local midnight, the first day of the
// week, and the summary loads (de-duplicated, newest wins, failures kept in
// the status).
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/async/detach.h"
#include "quillvane/screens/tracker/timeline/timeline_period_test_support.h"

namespace qv::period_controller_test {
namespace {

using namespace timeline_test;

using Status = TimelineSummaryLoadStatus;

class TimelinePeriodController : public PeriodWorld {
 protected:
  // Starts `task` without waiting, keeping its answer.
  std::shared_ptr<std::optional<bool>> started(Task<bool> task) {
    auto answer = std::make_shared<std::optional<bool>>();
    detach([](Task<bool> t, std::shared_ptr<std::optional<bool>> out) -> Task<void> {
      const bool value = co_await std::move(t);
      *out = value;
    }(std::move(task), answer));
    return answer;
  }
  std::shared_ptr<bool> startedVoid(Task<void> task) {
    auto done = std::make_shared<bool>(false);
    detach([](Task<void> t, std::shared_ptr<bool> out) -> Task<void> {
      co_await std::move(t);
      *out = true;
    }(std::move(task), done));
    return done;
  }
  // Selects the week of the clock's day and waits for its summaries.
  void showCurrentWeek() {
    ASSERT_TRUE(runTask(period_->select(week(localDateOf(DateTime::local(clock_.now()))))));
    settleSummaries();
    ASSERT_EQ(period_->summaryStatus(), Status::ready);
  }
};

TEST_P(TimelinePeriodController, StartsOnTheTimelinesDayFollowingTodayWithWeeksFromMonday) {
  openPeriod();
  EXPECT_EQ(period_->selection(), TimelinePeriodSelection(TimelineResolution::day, CalendarDate{2026, 3, 10}, 1));
  EXPECT_TRUE(period_->followingCurrentPeriod());
  EXPECT_EQ(period_->observedDay(), (CalendarDate{2026, 3, 10}));
  EXPECT_EQ(period_->summaryStatus(), Status::idle);
  EXPECT_FALSE(period_->isNavigating());
}

TEST_P(TimelinePeriodController, ReselectingTheShownPeriodAnswersFalseAndNotifiesNobody) {
  openPeriod();
  const int before = periodNotifications_;
  EXPECT_FALSE(runTask(period_->select(period_->selection())));
  EXPECT_FALSE(runTask(period_->selectDay(CalendarDate{2026, 3, 10})));
  EXPECT_EQ(periodNotifications_, before);
  EXPECT_TRUE(period_->followingCurrentPeriod()) << "nothing happened, so following goes on";
}

TEST_P(TimelinePeriodController, NextDuringANavigationAnswersFalse) {
  openPeriod();
  summarySource_->holdDay.emplace();
  Completer<void> release = *summarySource_->holdDay;
  auto first = started(period_->selectDay(CalendarDate{2026, 3, 9}));
  spinUntil([&] { return !summarySource_->dayLoads.empty(); });
  EXPECT_TRUE(period_->isNavigating());
  EXPECT_FALSE(runTask(period_->next()));
  EXPECT_FALSE(runTask(period_->currentPeriod()));
  release.complete();
  spinUntil([&] { return first->has_value(); });
  EXPECT_TRUE(first->value());
  EXPECT_FALSE(period_->isNavigating());
  EXPECT_EQ(period_->selection().anchor(), (CalendarDate{2026, 3, 9}));
  EXPECT_EQ(controller_->selectedDay(), (CalendarDate{2026, 3, 9}));
  EXPECT_FALSE(period_->followingCurrentPeriod()) << "a user selection ends following";
}

TEST_P(TimelinePeriodController, SelectingTheTimelinesOwnDayLoadsNoDayButResetsTheSummaries) {
  openPeriod();
  showCurrentWeek();
  EXPECT_EQ(period_->summaries().size(), 7u);
  const std::size_t dayLoads = summarySource_->dayLoads.size();
  EXPECT_TRUE(runTask(period_->selectDay(controller_->selectedDay())));
  EXPECT_EQ(summarySource_->dayLoads.size(), dayLoads);
  EXPECT_EQ(period_->summaryStatus(), Status::idle);
  EXPECT_TRUE(period_->summaries().empty());
  EXPECT_FALSE(period_->summaryPeriod().has_value());
}

TEST_P(TimelinePeriodController, AWeekLoadThatFinishesAfterTheUserMovedOnIsDropped) {
  openPeriod();
  const TimelinePeriodSelection first = week(CalendarDate{2026, 2, 10});
  summarySource_->holdSummary.emplace();
  Completer<void> release = *summarySource_->holdSummary;
  ASSERT_TRUE(runTask(period_->select(first)));
  spinUntil([&] { return summarySource_->summaryWindows.size() == 1; });
  EXPECT_EQ(period_->summaryStatus(), Status::loading);
  ASSERT_TRUE(runTask(period_->next()));
  bool firstShown = false;
  Subscription watch = period_->addListener([&] { firstShown |= period_->summaryPeriod() == first; });
  release.complete();
  settleSummaries();
  EXPECT_FALSE(firstShown);
  EXPECT_EQ(period_->summaryStatus(), Status::ready);
  EXPECT_EQ(period_->summaryPeriod(), first.next());
  ASSERT_EQ(period_->summaries().size(), 7u);
  EXPECT_EQ(period_->summaries().front().day, first.next().start());
}

TEST_P(TimelinePeriodController, AFailedLoadIsErrorAndAFailedReloadKeepsTheEarlierSummaries) {
  openPeriod();
  summarySource_->failNextSummary = true;
  ASSERT_TRUE(runTask(period_->select(month(CalendarDate{2026, 2, 1}))));
  settleSummaries();
  EXPECT_EQ(period_->summaryStatus(), Status::error);
  EXPECT_TRUE(period_->summaries().empty());

  runTask(period_->retrySummaries());
  EXPECT_EQ(period_->summaryStatus(), Status::ready);
  ASSERT_EQ(period_->summaries().size(), 42u);
  summarySource_->failNextSummary = true;
  runTask(period_->retrySummaries());
  EXPECT_EQ(period_->summaryStatus(), Status::refreshError);
  EXPECT_EQ(period_->summaries().size(), 42u);
  EXPECT_EQ(period_->summaryPeriod(), month(CalendarDate{2026, 2, 1}));
}

TEST_P(TimelinePeriodController, TwoCurrentRefreshesShareOneLoadButARefreshOfADayAlwaysStartsOne) {
  openPeriod();
  showCurrentWeek();
  const std::size_t loads = summarySource_->summaryWindows.size();
  summarySource_->holdSummary.emplace();
  Completer<void> release = *summarySource_->holdSummary;
  auto one = startedVoid(period_->refreshCurrentSummaries());
  auto two = startedVoid(period_->refreshCurrentSummaries());
  EXPECT_EQ(period_->summaryStatus(), Status::refreshing);
  release.complete();
  spinUntil([&] { return *one && *two; });
  EXPECT_EQ(summarySource_->summaryWindows.size(), loads + 1);

  auto three = startedVoid(period_->refreshSummariesContaining(CalendarDate{2026, 3, 11}));
  auto four = startedVoid(period_->refreshSummariesContaining(CalendarDate{2026, 3, 11}));
  spinUntil([&] { return *three && *four; });
  EXPECT_EQ(summarySource_->summaryWindows.size(), loads + 3);
  runTask(period_->refreshSummariesContaining(CalendarDate{2026, 4, 1}));
  EXPECT_EQ(summarySource_->summaryWindows.size(), loads + 3) << "a day outside the week changes nothing";
  EXPECT_EQ(period_->summaryStatus(), Status::ready);
}

TEST_P(TimelinePeriodController, LocalMidnightWhileFollowingMovesToTheNextWeek) {
  clock_.set(local(2026, 3, 14, 23, 30));
  openPeriod();
  period_->updateFirstDayOfWeek(7);
  ASSERT_TRUE(runTask(period_->select(week(CalendarDate{2026, 3, 14}))));
  ASSERT_TRUE(runTask(period_->currentPeriod()));
  settleSummaries();
  ASSERT_TRUE(period_->followingCurrentPeriod());
  const int reveals = period_->currentTimeRevealRequest();

  clock_.set(local(2026, 3, 15, 0, 30));
  EXPECT_TRUE(runTask(period_->reconcileCalendarDay()));
  settleSummaries();
  EXPECT_EQ(period_->observedDay(), (CalendarDate{2026, 3, 15}));
  EXPECT_EQ(period_->selection(), week(CalendarDate{2026, 3, 15}));
  EXPECT_EQ(period_->selection().start(), (CalendarDate{2026, 3, 15}));
  EXPECT_TRUE(period_->followingCurrentPeriod());
  EXPECT_EQ(period_->currentTimeRevealRequest(), reveals + 1);
  EXPECT_EQ(period_->summaryPeriod(), week(CalendarDate{2026, 3, 15}));
  ASSERT_EQ(period_->summaries().size(), 7u);
  EXPECT_TRUE(period_->summaries().front().isToday);
}

TEST_P(TimelinePeriodController, LocalMidnightInsideTheShownWeekOnlyReloadsItsSummaries) {
  clock_.set(local(2026, 3, 10, 23, 30));
  openPeriod();
  period_->updateFirstDayOfWeek(7);
  ASSERT_TRUE(runTask(period_->select(week(CalendarDate{2026, 3, 10}))));
  ASSERT_TRUE(runTask(period_->currentPeriod()));
  settleSummaries();
  const TimelinePeriodSelection shown = period_->selection();
  const std::size_t loads = summarySource_->summaryWindows.size();

  clock_.set(local(2026, 3, 11, 0, 30));
  EXPECT_FALSE(runTask(period_->reconcileCalendarDay()));
  EXPECT_EQ(period_->selection(), shown);
  EXPECT_EQ(summarySource_->summaryWindows.size(), loads + 1);
  EXPECT_EQ(period_->summaryStatus(), Status::ready);
  EXPECT_TRUE(period_->summaries()[3].isToday) << "Wednesday is today now";

  EXPECT_FALSE(runTask(period_->reconcileCalendarDay())) << "the same day again";
  EXPECT_EQ(summarySource_->summaryWindows.size(), loads + 1);
}

TEST_P(TimelinePeriodController, MidnightDoesNotMoveAUserWhoStoppedFollowingOrATimelineThatRefuses) {
  clock_.set(local(2026, 3, 10, 23, 30));
  openPeriod();
  ASSERT_TRUE(runTask(period_->selectDay(CalendarDate{2026, 3, 9})));
  clock_.set(local(2026, 3, 11, 0, 30));
  EXPECT_FALSE(runTask(period_->reconcileCalendarDay()));
  EXPECT_EQ(period_->selection().anchor(), (CalendarDate{2026, 3, 9}));

  ASSERT_TRUE(runTask(period_->currentPeriod()));
  EXPECT_EQ(period_->selection().anchor(), (CalendarDate{2026, 3, 11}));
  controller_->attachPeriodNavigationGuard(this, []() -> Task<std::optional<bool>> { co_return true; },
                                           [] { return false; });
  clock_.set(local(2026, 3, 12, 0, 30));
  EXPECT_FALSE(runTask(period_->reconcileCalendarDay()));
  EXPECT_EQ(period_->selection().anchor(), (CalendarDate{2026, 3, 11}));
  EXPECT_EQ(period_->observedDay(), (CalendarDate{2026, 3, 12}));
  controller_->detachPeriodNavigationGuard(this);
}

TEST_P(TimelinePeriodController, FollowingTheCurrentPeriodRevealsTheCurrentTimeOnlyWhileFollowing) {
  openPeriod();
  const int reveals = period_->currentTimeRevealRequest();
  EXPECT_TRUE(runTask(period_->followCurrentPeriod()));
  EXPECT_EQ(period_->currentTimeRevealRequest(), reveals + 1);
  period_->suspendCurrentPeriodFollowing();
  EXPECT_FALSE(period_->followingCurrentPeriod());
  EXPECT_FALSE(runTask(period_->followCurrentPeriod()));
  EXPECT_EQ(period_->currentTimeRevealRequest(), reveals + 1);
}

TEST_P(TimelinePeriodController, TheFirstDayOfWeekChangesOnlyForOneToSevenAndANewValue) {
  openPeriod();
  ASSERT_TRUE(runTask(period_->select(week(CalendarDate{2026, 3, 11}))));
  settleSummaries();
  const std::size_t loads = summarySource_->summaryWindows.size();
  const int before = periodNotifications_;
  for (int ignored : {0, 8, 1}) period_->updateFirstDayOfWeek(ignored);
  EXPECT_EQ(periodNotifications_, before);
  EXPECT_EQ(period_->selection().firstDayOfWeek(), 1);

  period_->updateFirstDayOfWeek(7);
  settleSummaries();
  EXPECT_EQ(period_->selection(), TimelinePeriodSelection(TimelineResolution::week, CalendarDate{2026, 3, 11}, 7));
  EXPECT_EQ(summarySource_->summaryWindows.size(), loads + 1);
  ASSERT_EQ(period_->summaries().size(), 7u);
  EXPECT_EQ(period_->summaries().front().day, (CalendarDate{2026, 3, 8}));
  EXPECT_EQ(period_->selection().next().firstDayOfWeek(), 7);
}

TEST_P(TimelinePeriodController, AfterDisposeALoadThatCompletesChangesNothingAndEveryCallAnswersFalse) {
  openPeriod();
  summarySource_->holdSummary.emplace();
  Completer<void> release = *summarySource_->holdSummary;
  ASSERT_TRUE(runTask(period_->select(week(CalendarDate{2026, 3, 10}))));
  spinUntil([&] { return summarySource_->summaryWindows.size() == 1; });
  auto joined = startedVoid(period_->retrySummaries());
  period_->dispose();
  const int before = periodNotifications_;
  release.complete();
  spinUntil([&] { return *joined; });
  EXPECT_EQ(period_->summaryStatus(), Status::loading);
  EXPECT_TRUE(period_->summaries().empty());
  EXPECT_FALSE(runTask(period_->next()));
  EXPECT_FALSE(runTask(period_->selectDay(CalendarDate{2026, 3, 1})));
  EXPECT_FALSE(runTask(period_->currentPeriod()));
  EXPECT_FALSE(runTask(period_->followCurrentPeriod()));
  EXPECT_FALSE(runTask(period_->reconcileCalendarDay()));
  period_->updateFirstDayOfWeek(7);
  period_->suspendCurrentPeriodFollowing();
  runTask(period_->retrySummaries());
  EXPECT_EQ(periodNotifications_, before);
  EXPECT_EQ(summarySource_->summaryWindows.size(), 1u);
}

TEST_P(TimelinePeriodController, AGuardThatDeclinesLeavesTheSelection) {
  openPeriod();
  int asked = 0;
  // The day view's answer when the user keeps a dirty editor.
  controller_->attachPeriodNavigationGuard(
      this,
      [&asked]() -> Task<std::optional<bool>> {
        ++asked;
        co_return false;
      },
      [] { return true; });
  const TimelinePeriodSelection shown = period_->selection();
  EXPECT_FALSE(runTask(period_->next()));
  EXPECT_FALSE(runTask(period_->select(week(CalendarDate{2026, 3, 10}))));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(period_->selection(), shown);
  EXPECT_FALSE(period_->isNavigating());
  EXPECT_TRUE(period_->followingCurrentPeriod());
  EXPECT_TRUE(summarySource_->summaryWindows.empty());
  controller_->detachPeriodNavigationGuard(this);
}

TEST_P(TimelinePeriodController, AGuardThatThrowsReachesTheCallerAfterTheNavigationEnds) {
  openPeriod();
  controller_->attachPeriodNavigationGuard(
      this, []() -> Task<std::optional<bool>> { throw std::runtime_error("The editor could not close."); },
      [] { return true; });
  bool sawNavigating = false;
  Subscription watch = period_->addListener([&] { sawNavigating |= period_->isNavigating(); });
  EXPECT_THROW(runTask(period_->next()), std::runtime_error);
  EXPECT_TRUE(sawNavigating);
  EXPECT_FALSE(period_->isNavigating());
  EXPECT_EQ(period_->selection().anchor(), (CalendarDate{2026, 3, 10}));
  controller_->detachPeriodNavigationGuard(this);
  EXPECT_TRUE(runTask(period_->next())) << "a later navigation runs";
}

INSTANTIATE_TEST_SUITE_P(Zones, TimelinePeriodController, ::testing::ValuesIn(kPeriodZones), periodZoneName);

}  // namespace
}  // namespace qv::period_controller_test
