#include "quillvane/screens/tracker/timeline/timeline_period.h"

#include "base/async/detach.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"

namespace qv {

TimelinePeriodController::TimelinePeriodController(std::shared_ptr<ProductionDayTimelineController> timeline,
                                                   std::function<CalendarDate()> today)
    : timeline_(std::move(timeline)), today_(std::move(today)), followed_day_(today_()) {}

void TimelinePeriodController::suspendCurrentPeriodFollowing() {
  if (!following_) return;
  following_ = false;
  notifyListeners();
}

Task<bool> TimelinePeriodController::followCurrentPeriod() {
  auto self = shared_from_this();
  const CalendarDate today = today_();
  const bool wasFollowing = following_;
  following_ = true;
  followed_day_ = today;
  if (timeline_->selectedDay() == today) {
    ++reveal_request_;
    notifyListeners();
    co_return true;
  }
  (void)wasFollowing;
  auto timeline = timeline_;
  const bool selected = co_await runSelect(timeline, today, true);
  if (!disposed_) notifyListeners();
  co_return selected;
}

Task<bool> TimelinePeriodController::selectDay(CalendarDate day, bool guardNavigation) {
  auto self = shared_from_this();
  following_ = day == today_();
  auto timeline = timeline_;
  const bool selected = co_await runSelect(timeline, day, guardNavigation);
  if (!disposed_) notifyListeners();
  co_return selected;
}

Task<bool> TimelinePeriodController::runSelect(std::shared_ptr<ProductionDayTimelineController> timeline,
                                               CalendarDate day, bool guardNavigation) {
  if (guardNavigation) {
    const bool allowed = co_await timeline->prepareForPeriodNavigation();
    if (!allowed) co_return false;
  }
  if (timeline->selectedDay() != day) co_await timeline->selectDay(day);
  co_return true;
}

void TimelinePeriodController::reconcileCalendarDay() {
  const CalendarDate today = today_();
  if (today == followed_day_) return;
  followed_day_ = today;
  if (!following_ || !timeline_->allowsAutomaticPeriodNavigation()) return;
  detach(followNewDay(shared_from_this(), today));
}

Task<void> TimelinePeriodController::followNewDay(std::shared_ptr<TimelinePeriodController> self, CalendarDate day) {
  co_await self->selectDay(day, false);
}

}  // namespace qv
