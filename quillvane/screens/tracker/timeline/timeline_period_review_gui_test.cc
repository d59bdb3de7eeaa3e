// The review section under Xvfb over the real period controller: it shows
// the day view, the week overview or the month overview by the selection's
// resolution, an overview lives only while shown, and the period keys work
// from the title too.
#include <gtest/gtest.h>

#include "quillvane/screens/tracker/timeline/timeline_period_gui_test_support.h"
#include "quillvane/screens/tracker/timeline/timeline_period_review.h"

namespace qv {
namespace {

using timeline_test::kToday;

class TimelinePeriodReviewTest : public timeline_test::PeriodGuiWorld {
 protected:
  void TearDown() override {
    review_.reset();
    dayView_.reset();
    PeriodGuiWorld::TearDown();
  }
  void showReview() {
    dayView_ = std::make_unique<Gtk::Label>("the day timeline");
    review_ = std::make_unique<TimelinePeriodReview>(period_, *dayView_, nullptr, clock_);
    show(*review_);
  }
  std::unique_ptr<Gtk::Label> dayView_;
  std::unique_ptr<TimelinePeriodReview> review_;
};

TEST_F(TimelinePeriodReviewTest, ShowsTheViewOfTheSelectionsResolution) {
  showReview();
  EXPECT_EQ(review_->shownResolution(), "day");
  ASSERT_TRUE(navigate(week(kToday)));
  EXPECT_EQ(review_->shownResolution(), "week");
  ASSERT_NE(review_->weekOverview(), nullptr);
  EXPECT_TRUE(review_->weekOverview()->refreshTimerRunning());
  ASSERT_TRUE(navigate(month(kToday)));
  EXPECT_EQ(review_->shownResolution(), "month");
  EXPECT_EQ(review_->weekOverview(), nullptr) << "the week's overview and its timer are gone";
  ASSERT_NE(review_->monthOverview(), nullptr);
  ASSERT_TRUE(navigate(day({2026, 3, 3})));
  EXPECT_EQ(review_->shownResolution(), "day");
  EXPECT_EQ(review_->monthOverview(), nullptr);
  // Without a timeline controller the toolbar holds the compact title alone.
  EXPECT_EQ(review_->title().titleLabel().get_text(), "Day \u00B7 Mar 3");
}

TEST_F(TimelinePeriodReviewTest, ThePeriodKeysWorkWhileTheTitleHasTheFocus) {
  showReview();
  review_->title().button().grab_focus();
  qv::testing::tapKey(*window_, GDK_KEY_Right, GDK_MOD1_MASK);
  ASSERT_TRUE(qv::testing::runUntil([&] { return period_->selection() == day({2026, 3, 11}); }));
}

TEST_F(TimelinePeriodReviewTest, AWeekRowOpensItsDayAndThePeriodKeysStillWork) {
  showReview();
  ASSERT_TRUE(navigate(week(kToday)));
  clickNamed(*review_->weekOverview(), "timeline-week-day-2026-03-09");
  ASSERT_TRUE(qv::testing::runUntil([&] { return period_->selection() == day({2026, 3, 9}) && !period_->isNavigating(); }));
  settle();
  EXPECT_EQ(review_->shownResolution(), "day");
  EXPECT_TRUE(review_->title().button().has_focus()) << "the focus left with the row";
  qv::testing::tapKey(*window_, GDK_KEY_Right, GDK_MOD1_MASK);
  ASSERT_TRUE(qv::testing::runUntil([&] { return period_->selection() == day(kToday); }));
}

TEST_F(TimelinePeriodReviewTest, PeriodKeysInARowEachNavigate) {
  showReview();
  review_->title().button().grab_focus();
  // The title is disabled while each navigation runs; the keys go on working after.
  qv::testing::tapKey(*window_, GDK_KEY_Right, GDK_MOD1_MASK);
  ASSERT_TRUE(qv::testing::runUntil([&] { return period_->selection() == day({2026, 3, 11}) && !period_->isNavigating(); }));
  settle();
  qv::testing::tapKey(*window_, GDK_KEY_Right, GDK_MOD1_MASK);
  ASSERT_TRUE(qv::testing::runUntil([&] { return period_->selection() == day({2026, 3, 12}) && !period_->isNavigating(); }));
  settle();
  qv::testing::tapKey(*window_, GDK_KEY_t, GDK_MOD1_MASK);
  ASSERT_TRUE(qv::testing::runUntil([&] { return period_->selection() == day(kToday) && !period_->isNavigating(); }));
  settle();
  EXPECT_TRUE(review_->title().button().is_focus());

  // So do they after a click on the toolbar's Next.
  click(review_->toolbar().periodControls().nextButton());
  ASSERT_TRUE(qv::testing::runUntil([&] { return period_->selection() == day({2026, 3, 11}) && !period_->isNavigating(); }));
  settle();
  EXPECT_TRUE(review_->toolbar().periodControls().nextButton().is_focus());
  qv::testing::tapKey(*window_, GDK_KEY_Left, GDK_MOD1_MASK);
  ASSERT_TRUE(qv::testing::runUntil([&] { return period_->selection() == day(kToday); }));
}

}  // namespace
}  // namespace qv
