// TimelinePeriodController: the period the timeline view shows and its
// moves: a chosen day, week or month, the neighbouring period, back to the
// current one, and across local midnight while the user follows it. A day
// drives the day timeline; a week or a month loads the day summaries the
// overviews show. One selection change runs at a time and leaving a day asks
// the timeline's navigation guard first; summary loads may overlap, and only
// the newest one for the shown selection is kept. A navigation whose guard
// or day load throws passes the error on after clean-up: callers that do
// not wait must catch it.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/clock.h"
#include "base/async/completer.h"
#include "base/async/notifier.h"
#include "base/async/task.h"
#include "quillvane/screens/tracker/timeline/timeline_day_summaries.h"
#include "quillvane/screens/tracker/timeline/timeline_period_selection.h"

namespace qv {

class ProductionDayTimelineController;

enum class TimelineSummaryLoadStatus { idle, loading, refreshing, ready, error, refreshError };

// Held by shared_ptr: a navigation or summary load in flight keeps it alive.
class TimelinePeriodController : public ChangeNotifier,
                                 public std::enable_shared_from_this<TimelinePeriodController> {
 public:
  // Starts on the timeline's selected day, weeks beginning on Monday.
  TimelinePeriodController(std::shared_ptr<ProductionDayTimelineController> timeline,
                           std::shared_ptr<TimelineDaySummarySource> summarySource,
                           const Clock& clock = SystemClock::instance());

  const TimelinePeriodSelection& selection() const { return selection_; }
  bool followingCurrentPeriod() const { return following_; }
  bool isNavigating() const { return navigating_; }
  int currentTimeRevealRequest() const { return reveal_request_; }
  CalendarDate observedDay() const { return observed_day_; }
  bool containsToday() const { return selection_.contains(today()); }
  TimelineSummaryLoadStatus summaryStatus() const { return summary_status_; }
  const std::vector<TimelineDaySummary>& summaries() const { return summaries_; }
  const std::optional<TimelinePeriodSelection>& summaryPeriod() const { return summary_period_; }

  // --- User navigation: guarded, and ends following the current period.
  // False when nothing changed (the same selection, another change running,
  // the guard declined).
  Task<bool> select(TimelinePeriodSelection target);
  Task<bool> selectDay(CalendarDate day);
  Task<bool> next();
  Task<bool> previous();
  // To the period of the same resolution that holds today, following it.
  Task<bool> currentPeriod();

  // --- Following the current period.
  Task<bool> followCurrentPeriod();
  void suspendCurrentPeriodFollowing();
  // Notices a new local date and moves into today's period when following.
  Task<bool> reconcileCalendarDay();

  // 1 (Monday) .. 7 (Sunday); anything else, or the current value, is ignored.
  void updateFirstDayOfWeek(int firstDayOfWeek);

  // --- Summaries of a week or month; failures end in the summary status.
  Task<void> refreshSummariesContaining(CalendarDate day);
  Task<void> refreshCurrentSummaries();
  Task<void> retrySummaries();

  void dispose();
  bool isDisposed() const { return disposed_; }

 private:
  struct RequestKey {
    TimelinePeriodSelection selection;
    std::int64_t revision;
    bool operator==(const RequestKey&) const = default;
  };
  struct RequestKeyHash {
    std::size_t operator()(const RequestKey& key) const noexcept;
  };
  struct InFlight {
    std::int64_t serial;
    Completer<void> done;
  };

  CalendarDate today() const;
  bool isPeriodWithSummaries() const;
  Task<bool> changeSelection(TimelinePeriodSelection target, bool stopFollowing, bool guardNavigation);
  Task<bool> applySelection(TimelinePeriodSelection target, TimelinePeriodSelection previous, bool stopFollowing,
                            bool guardNavigation);
  void restoreFollowing();
  void requestCurrentTimeReveal();
  // Joins a load of the same selection and revision when one is in flight.
  Task<void> summaryLoadFor(TimelinePeriodSelection requested);
  static Task<void> runSummaryLoad(std::shared_ptr<TimelinePeriodController> self, RequestKey key,
                                   std::int64_t serial, Completer<void> done);
  Task<void> performSummaryLoad(TimelinePeriodSelection requested);

  std::shared_ptr<ProductionDayTimelineController> timeline_;
  std::shared_ptr<TimelineDaySummarySource> summary_source_;
  const Clock& clock_;
  TimelinePeriodSelection selection_;
  CalendarDate observed_day_;
  bool following_;
  bool navigating_ = false;
  int reveal_request_ = 0;
  std::int64_t summary_generation_ = 0;
  std::int64_t summary_revision_ = 0;
  std::int64_t load_serial_ = 0;
  std::unordered_map<RequestKey, InFlight, RequestKeyHash> in_flight_;
  std::optional<TimelinePeriodSelection> summary_period_;
  TimelineSummaryLoadStatus summary_status_ = TimelineSummaryLoadStatus::idle;
  std::vector<TimelineDaySummary> summaries_;
  bool disposed_ = false;
};

}  // namespace qv
