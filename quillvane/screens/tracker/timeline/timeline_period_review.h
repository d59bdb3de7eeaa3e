// TimelinePeriodReview: the review section of the tracker's timeline view.
// Inside the period keyboard scope: the timeline toolbar on top (the
// period's navigation and title, and the day's actions); under it the day timeline for a day, the week overview for a week
// and the month overview for a month. An overview lives only while its
// resolution is shown, so its refresh timer goes with it.
#pragma once

#include <gtkmm.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "base/async/subscription.h"
#include "quillvane/screens/tracker/timeline/timeline_month_overview.h"
#include "quillvane/screens/tracker/timeline/timeline_period_keyboard.h"
#include "quillvane/screens/tracker/timeline/timeline_period_title.h"
#include "quillvane/screens/tracker/timeline/timeline_toolbar.h"
#include "quillvane/screens/tracker/timeline/timeline_week_overview.h"

namespace qv {

class TimelinePeriodReview : public Gtk::Box {
 public:
  // `dayView` stays the caller's; it is shown for day periods. The
  // toolbar's period and clock are the review's own.
  TimelinePeriodReview(std::shared_ptr<TimelinePeriodController> period, Gtk::Widget& dayView,
                       std::function<void(std::exception_ptr)> navigationFailed = {},
                       const Clock& clock = SystemClock::instance(), TrackerTimelineToolbar::Inputs toolbar = {});
  ~TimelinePeriodReview() override;

  TimelinePeriodTitleControl& title() { return toolbar_->periodControls().title(); }
  TrackerTimelineToolbar& toolbar() { return *toolbar_; }
  TimelinePeriodKeyboardScope& keyboardScope() { return scope_; }
  // Null unless that overview is shown.
  TimelineWeekOverview* weekOverview() { return week_.get(); }
  TimelineMonthOverview* monthOverview() { return month_.get(); }
  // "day", "week" or "month".
  std::string shownResolution() const { return stack_.get_visible_child_name(); }

 private:
  void showResolution();

  std::shared_ptr<TimelinePeriodController> period_;
  Gtk::Widget& day_view_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool switch_pending_ = false;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<TrackerTimelineToolbar> toolbar_;
  TimelinePeriodKeyboardScope scope_;
  Gtk::Stack stack_;
  std::unique_ptr<TimelineWeekOverview> week_;
  std::unique_ptr<TimelineMonthOverview> month_;
  Subscription period_subscription_;
};

}  // namespace qv
