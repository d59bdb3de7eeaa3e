// TimelinePeriodController, day periods only: which day the timeline shows,
// whether it follows today, and the reveal requests the strip answers by
// scrolling to the current time. Leaving a day asks the timeline's
// navigation guard first, so unsaved editor input is never lost silently.
#pragma once

#include <memory>

#include "base/async/notifier.h"
#include "base/async/task.h"
#include "quillvane/utils/date_time_text.h"

namespace qv {

class ProductionDayTimelineController;

// Held by shared_ptr: a day change in flight keeps it alive until it ends.
class TimelinePeriodController : public ChangeNotifier, public std::enable_shared_from_this<TimelinePeriodController> {
 public:
  explicit TimelinePeriodController(std::shared_ptr<ProductionDayTimelineController> timeline,
                                    std::function<CalendarDate()> today);

  bool followsCurrentPeriod() const { return following_; }
  int revealRequest() const { return reveal_request_; }
  void suspendCurrentPeriodFollowing();
  // Back to today; a reveal request when it already shows today.
  Task<bool> followCurrentPeriod();
  // Guarded unless asked otherwise; false when the guard kept the day.
  Task<bool> selectDay(CalendarDate day, bool guardNavigation = true);
  // After midnight: follows the new day when the timeline allows it.
  void reconcileCalendarDay();
  void dispose() { disposed_ = true; }

 private:
  static Task<bool> runSelect(std::shared_ptr<ProductionDayTimelineController> timeline, CalendarDate day,
                              bool guardNavigation);
  static Task<void> followNewDay(std::shared_ptr<TimelinePeriodController> self, CalendarDate day);

  std::shared_ptr<ProductionDayTimelineController> timeline_;
  std::function<CalendarDate()> today_;
  bool following_ = true;
  bool disposed_ = false;
  int reveal_request_ = 0;
  CalendarDate followed_day_;
};

}  // namespace qv
