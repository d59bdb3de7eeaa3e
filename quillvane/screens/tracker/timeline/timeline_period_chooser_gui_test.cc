// The period title, its chooser popup and the period keys, under Xvfb over
// the real period and day timeline controllers: a person clicks the title,
// the segments, the pickers' arrows and cells, and presses keys as the
// display delivers them.
#include <gtest/gtest.h>

#include "base/async/detach.h"
#include "quillvane/screens/tracker/timeline/timeline_period_gui_test_support.h"
#include "quillvane/screens/tracker/timeline/timeline_period_keyboard.h"
#include "quillvane/screens/tracker/timeline/timeline_period_title.h"

namespace qv {
namespace {

using qv::testing::sendKey;
using qv::testing::tapKey;
using timeline_test::kToday;

class TimelinePeriodChooser : public timeline_test::PeriodGuiWorld {
 protected:
  void TearDown() override {
    title_.reset();
    PeriodGuiWorld::TearDown();
  }

  void showTitle() {
    title_ = std::make_unique<TimelinePeriodTitleControl>(period_, false, clock_);
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    box->pack_start(*title_, false, false);
    box_ = box;
    show(*box);
  }
  void openChooser() {
    click(title_->button());
    ASSERT_TRUE(qv::testing::runUntil([&] { return title_->popupOpen() && title_->chooser() != nullptr; }));
    settle();
  }
  qv::TimelinePeriodChooser& chooser() { return *title_->chooser(); }
  bool active(const std::string& name) { return named<Gtk::ToggleButton>(chooser(), name).get_active(); }

  std::unique_ptr<TimelinePeriodTitleControl> title_;
  Gtk::Box* box_ = nullptr;
};

TEST_F(TimelinePeriodChooser, TheTitleShowsThePeriodAndOpensAPopupOfTheChoosersSize) {
  showTitle();
  EXPECT_EQ(title_->titleLabel().get_text(), "Day \u00B7 Tue, Mar 10");
  EXPECT_EQ(title_->button().get_name(), "tracker-timeline-period-title");
  EXPECT_EQ(title_->titleLabel().get_name(), "tracker-timeline-day-label");
  openChooser();
  Gtk::Widget& box = *chooser().get_parent();
  EXPECT_EQ(box.get_allocated_width(), TimelinePeriodTitleControl::kPopupWidth);
  EXPECT_EQ(box.get_allocated_height(), TimelinePeriodTitleControl::kPopupHeight);
  EXPECT_NE(find(chooser(), "timeline-day-picker:2026-03-10"), nullptr);
  EXPECT_EQ(named<Gtk::Button>(chooser(), "timeline-chooser-current-period").get_label(), "Today");
  click(title_->button());
  EXPECT_FALSE(title_->popupOpen()) << "pressing the title again closes it";
  EXPECT_TRUE(title_->button().has_focus());
}

TEST_F(TimelinePeriodChooser, NextTwiceInTheWeekPickerShowsTheMonthAfterNextWithItsFirstWeekMarked) {
  ASSERT_TRUE(navigate(week(kToday)));
  showTitle();
  openChooser();
  EXPECT_TRUE(active("timeline-week-picker-2026-03-08"));
  EXPECT_EQ(accessibleName(named(chooser(), "timeline-week-picker-2026-03-08")), "Week of March 8, 2026");
  clickNamed(chooser(), "timeline-picker-Next");
  clickNamed(chooser(), "timeline-picker-Next");
  EXPECT_EQ(named<Gtk::Label>(chooser(), "timeline-picker-title").get_text(), "May 2026");
  // May 1, 2026 is a Friday: its week begins on Sunday, April 26.
  EXPECT_TRUE(active("timeline-week-picker-2026-04-26"));
  EXPECT_FALSE(active("timeline-week-picker-2026-05-03"));
  EXPECT_EQ(period_->selection(), week(kToday)) << "nothing navigated";
  click(title_->button());
  settleSummaries();
  EXPECT_EQ(period_->selection(), week(kToday));
}

TEST_F(TimelinePeriodChooser, WeekToMonthKeepsTheAnchor) {
  ASSERT_TRUE(navigate(week(CalendarDate{2025, 11, 19})));
  showTitle();
  openChooser();
  clickNamed(chooser(), "timeline-resolution-Month");
  EXPECT_EQ(chooser().preview(), month(CalendarDate{2025, 11, 19}));
  EXPECT_EQ(named<Gtk::Label>(chooser(), "timeline-picker-title").get_text(), "2025");
  EXPECT_TRUE(active("timeline-month-picker-2025-11"));
  EXPECT_FALSE(active("timeline-month-picker-2025-3"));
  EXPECT_EQ(find(chooser(), "timeline-month-picker-today"), nullptr) << "today's month is of another year";
  EXPECT_EQ(named<Gtk::Button>(chooser(), "timeline-chooser-current-period").get_label(), "This month");
  EXPECT_EQ(period_->selection(), week(CalendarDate{2025, 11, 19}));
}

TEST_F(TimelinePeriodChooser, FebruaryFromAJanuary31AnchorIsTheMonthsLastDay) {
  struct Row {
    int year;
    int lastDay;
  };
  for (const Row& row : {Row{2026, 28}, Row{2028, 29}}) {
    SCOPED_TRACE(row.year);
    ASSERT_TRUE(navigate(month(CalendarDate{row.year, 1, 31})));
    if (!title_) showTitle();
    openChooser();
    EXPECT_EQ(accessibleName(named(chooser(), "timeline-month-picker-" + std::to_string(row.year) + "-2")),
              "February " + std::to_string(row.year));
    clickNamed(chooser(), "timeline-month-picker-" + std::to_string(row.year) + "-2");
    settleSummaries();
    EXPECT_EQ(period_->selection(), month(CalendarDate{row.year, 2, row.lastDay}));
    EXPECT_FALSE(title_->popupOpen());
  }
}

TEST_F(TimelinePeriodChooser, TheCurrentPeriodButtonOfAWeekSelectsTodaysWeek) {
  ASSERT_TRUE(navigate(day(CalendarDate{2026, 2, 2})));
  showTitle();
  openChooser();
  clickNamed(chooser(), "timeline-resolution-Week");
  Gtk::Button& current = named<Gtk::Button>(chooser(), "timeline-chooser-current-period");
  EXPECT_EQ(current.get_label(), "This week");
  click(current);
  settleSummaries();
  EXPECT_EQ(period_->selection(), week(kToday));
  EXPECT_EQ(period_->selection().anchor(), kToday);
  EXPECT_FALSE(title_->popupOpen());
  EXPECT_EQ(title_->titleLabel().get_text(), "Week \u00B7 Mar 8\u201314, 2026");
}

TEST_F(TimelinePeriodChooser, CommittingTheShownPeriodClosesThePopup) {
  showTitle();
  openChooser();
  clickNamed(chooser(), "timeline-day-picker-2026-03-10");
  ASSERT_TRUE(qv::testing::runUntil([&] { return !title_->popupOpen(); }));
  EXPECT_EQ(period_->selection(), day(kToday));
}

TEST_F(TimelinePeriodChooser, ADeclinedNavigationKeepsThePopupOpenAsItWas) {
  int asked = 0;
  controller_->attachPeriodNavigationGuard(
      this,
      [&asked]() -> Task<std::optional<bool>> {
        ++asked;
        co_return false;
      },
      [] { return true; });
  showTitle();
  openChooser();
  clickNamed(chooser(), "timeline-resolution-Week");
  clickNamed(chooser(), "timeline-week-picker-2026-03-15");
  settleSummaries();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(title_->popupOpen());
  ASSERT_NE(title_->chooser(), nullptr);
  EXPECT_EQ(chooser().preview(), week(kToday)) << "the chooser is as it was";
  EXPECT_EQ(period_->selection(), day(kToday));
  controller_->detachPeriodNavigationGuard(this);
}

TEST_F(TimelinePeriodChooser, TheCalendarStartsOnTheFirstWeekdayAndKeepsTo1970Through2100) {
  ASSERT_TRUE(navigate(day(CalendarDate{1970, 1, 14})));
  showTitle();
  openChooser();
  // January 1970 begins on a Thursday; the grid starts on the Sunday before.
  Gtk::Widget& first = named(chooser(), "timeline-day-picker-1969-12-28");
  EXPECT_FALSE(first.get_sensitive()) << "before January 1, 1970";
  EXPECT_TRUE(named(chooser(), "timeline-day-picker-1970-01-01").get_sensitive());
  EXPECT_FALSE(named(chooser(), "timeline-picker-Previous").get_sensitive());
  EXPECT_TRUE(active("timeline-day-picker-1970-01-14"));
  const std::vector<std::string> shown = texts(chooser());
  ASSERT_GE(shown.size(), 9u);
  EXPECT_EQ(shown[3], "January 1970");
  EXPECT_EQ(shown[4], "S") << "the weekday row starts on Sunday";
  clickNamed(chooser(), "timeline-day-picker-1970-01-02");
  settleSummaries();
  EXPECT_EQ(period_->selection(), day(CalendarDate{1970, 1, 2}));

  ASSERT_TRUE(navigate(day(CalendarDate{2100, 12, 20})));
  openChooser();
  EXPECT_FALSE(named(chooser(), "timeline-picker-Next").get_sensitive());
  EXPECT_FALSE(named(chooser(), "timeline-day-picker-2101-01-01").get_sensitive());
  EXPECT_TRUE(named(chooser(), "timeline-day-picker-2100-12-31").get_sensitive());
}

TEST_F(TimelinePeriodChooser, TheTitleIsDisabledWhileANavigationRuns) {
  auto release = std::make_shared<Completer<void>>();
  controller_->attachPeriodNavigationGuard(
      this,
      [release]() -> Task<std::optional<bool>> {
        co_await release->future();
        co_return true;
      },
      [] { return true; });
  showTitle();
  detach([](std::shared_ptr<TimelinePeriodController> p) -> Task<void> { co_await p->next(); }(period_));
  settle();
  EXPECT_FALSE(title_->button().get_sensitive());
  release->complete();
  ASSERT_TRUE(qv::testing::runUntil([&] { return !period_->isNavigating(); }));
  settle();
  EXPECT_TRUE(title_->button().get_sensitive());
  EXPECT_EQ(title_->titleLabel().get_text(), "Day \u00B7 Wed, Mar 11");
  controller_->detachPeriodNavigationGuard(this);
}

// --- The period keys

class TimelinePeriodKeys : public timeline_test::PeriodGuiWorld {
 protected:
  void SetUp() override {
    PeriodGuiWorld::SetUp();
    scope_ = std::make_unique<TimelinePeriodKeyboardScope>(period_);
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
    plain_.set_can_focus(true);
    plain_.set_size_request(100, 40);
    box->pack_start(plain_, false, false);
    box->pack_start(field_, false, false);
    scope_->add(*box);
    show(*scope_);
  }
  void TearDown() override {
    scope_.reset();
    PeriodGuiWorld::TearDown();
  }
  CalendarDate shown() {
    EXPECT_TRUE(qv::testing::runUntil([&] { return !period_->isNavigating(); }));
    settle();
    return period_->selection().anchor();
  }

  std::unique_ptr<TimelinePeriodKeyboardScope> scope_;
  Gtk::DrawingArea plain_;
  Gtk::Entry field_;
};

TEST_F(TimelinePeriodKeys, AltArrowsAndAltTNavigateWithExactModifiers) {
  plain_.grab_focus();
  tapKey(*window_, GDK_KEY_Left, GDK_MOD1_MASK);
  EXPECT_EQ(shown(), CalendarDate(2026, 3, 9));
  tapKey(*window_, GDK_KEY_Left, GDK_MOD1_MASK | GDK_SHIFT_MASK);
  tapKey(*window_, GDK_KEY_Left, GDK_MOD1_MASK | GDK_CONTROL_MASK);
  tapKey(*window_, GDK_KEY_Left);
  EXPECT_EQ(shown(), CalendarDate(2026, 3, 9)) << "Alt+Shift, Control+Alt and a bare arrow do nothing";
  tapKey(*window_, GDK_KEY_t, GDK_MOD1_MASK);
  EXPECT_EQ(shown(), kToday);
  EXPECT_TRUE(period_->followingCurrentPeriod());
  tapKey(*window_, GDK_KEY_Right, GDK_MOD1_MASK);
  EXPECT_EQ(shown(), CalendarDate(2026, 3, 11));
  EXPECT_FALSE(period_->followingCurrentPeriod());
}

TEST_F(TimelinePeriodKeys, ATextFieldKeepsAltLeft) {
  field_.grab_focus();
  tapKey(*window_, GDK_KEY_Left, GDK_MOD1_MASK);
  EXPECT_EQ(shown(), kToday);
}

TEST_F(TimelinePeriodKeys, AHeldAltRightNavigatesOnce) {
  plain_.grab_focus();
  sendKey(*window_, GDK_KEY_Right, true, GDK_MOD1_MASK);
  EXPECT_EQ(shown(), CalendarDate(2026, 3, 11));
  for (int repeat = 0; repeat < 3; ++repeat) sendKey(*window_, GDK_KEY_Right, true, GDK_MOD1_MASK);
  EXPECT_EQ(shown(), CalendarDate(2026, 3, 11)) << "the display's repeats";
  sendKey(*window_, GDK_KEY_Right, false, GDK_MOD1_MASK);
  tapKey(*window_, GDK_KEY_Right, GDK_MOD1_MASK);
  EXPECT_EQ(shown(), CalendarDate(2026, 3, 12)) << "a new press after the release";
}

TEST_F(TimelinePeriodKeys, WeeksMoveByAWeek) {
  ASSERT_TRUE(navigate(week(kToday)));
  plain_.grab_focus();
  tapKey(*window_, GDK_KEY_Right, GDK_MOD1_MASK);
  settleSummaries();
  EXPECT_EQ(period_->selection(), week(CalendarDate(2026, 3, 17)));
}

}  // namespace
}  // namespace qv
