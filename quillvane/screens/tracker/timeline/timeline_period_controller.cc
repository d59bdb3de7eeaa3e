#include "quillvane/screens/tracker/timeline/timeline_period_controller.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "base/async/detach.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"

namespace qv {

namespace {

// Weeks begin on Monday until the screen says otherwise.
constexpr int kInitialFirstDayOfWeek = 1;

CalendarDate localToday(const Clock& clock) { return CalendarDate::of(DateTime::local(clock.now())); }

}  // namespace

std::size_t TimelinePeriodController::RequestKeyHash::operator()(const RequestKey& key) const noexcept {
  const std::size_t seed = std::hash<TimelinePeriodSelection>{}(key.selection);
  return seed ^ (std::hash<std::int64_t>{}(key.revision) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

TimelinePeriodController::TimelinePeriodController(std::shared_ptr<ProductionDayTimelineController> timeline,
                                                   std::shared_ptr<TimelineDaySummarySource> summarySource,
                                                   const Clock& clock)
    : timeline_(std::move(timeline)),
      summary_source_(std::move(summarySource)),
      clock_(clock),
      selection_(TimelineResolution::day, timeline_->selectedDay(), kInitialFirstDayOfWeek),
      observed_day_(localToday(clock_)),
      following_(selection_.contains(observed_day_)) {
  if (!summary_source_) throw std::invalid_argument("The period controller needs a day summary source.");
}

CalendarDate TimelinePeriodController::today() const { return localToday(clock_); }

bool TimelinePeriodController::isPeriodWithSummaries() const {
  return selection_.resolution() != TimelineResolution::day;
}

// --- Navigation

Task<bool> TimelinePeriodController::select(TimelinePeriodSelection target) {
  return changeSelection(std::move(target), true, true);
}

Task<bool> TimelinePeriodController::selectDay(CalendarDate day) {
  return select(TimelinePeriodSelection(TimelineResolution::day, day, selection_.firstDayOfWeek()));
}

Task<bool> TimelinePeriodController::next() { return select(selection_.next()); }

Task<bool> TimelinePeriodController::previous() { return select(selection_.previous()); }

Task<bool> TimelinePeriodController::currentPeriod() {
  if (disposed_) co_return false;
  std::shared_ptr<TimelinePeriodController> self = shared_from_this();
  const TimelinePeriodSelection target = selection_.withAnchor(today());
  if (target == selection_) {
    restoreFollowing();
    co_return true;
  }
  const bool changed = co_await changeSelection(target, false, true);
  if (changed) restoreFollowing();
  co_return changed;
}

Task<bool> TimelinePeriodController::changeSelection(TimelinePeriodSelection target, bool stopFollowing,
                                                     bool guardNavigation) {
  if (disposed_ || navigating_ || target == selection_) co_return false;
  std::shared_ptr<TimelinePeriodController> self = shared_from_this();
  const TimelinePeriodSelection previous = selection_;
  navigating_ = true;
  notifyListeners();
  bool completed = false;
  std::exception_ptr failure;
  try {
    const bool applied = co_await applySelection(target, previous, stopFollowing, guardNavigation);
    completed = applied;
  } catch (...) {
    failure = std::current_exception();
  }
  navigating_ = false;
  if (!disposed_) notifyListeners();
  if (failure) std::rethrow_exception(failure);
  co_return completed;
}

Task<bool> TimelinePeriodController::applySelection(TimelinePeriodSelection target, TimelinePeriodSelection previous,
                                                    bool stopFollowing, bool guardNavigation) {
  std::shared_ptr<ProductionDayTimelineController> timeline = timeline_;
  if (guardNavigation) {
    const bool allowed = co_await timeline->prepareForPeriodNavigation();
    if (!allowed) co_return false;
  }
  // updateFirstDayOfWeek may have replaced the selection during the wait.
  if (disposed_ || !(selection_ == previous)) co_return false;
  selection_ = target;
  if (stopFollowing) following_ = false;
  ++summary_revision_;
  notifyListeners();
  if (target.resolution() != TimelineResolution::day) {
    Task<void> started = summaryLoadFor(target);
    (void)started;
    co_return true;
  }
  if (target.anchor() != timeline->selectedDay()) {
    co_await timeline->selectDay(target.anchor());
    if (disposed_ || !(selection_ == target)) co_return false;
  }
  ++summary_generation_;
  summary_status_ = TimelineSummaryLoadStatus::idle;
  summaries_.clear();
  summary_period_.reset();
  co_return true;
}

// --- Following

void TimelinePeriodController::restoreFollowing() {
  if (disposed_) return;
  following_ = true;
  requestCurrentTimeReveal();
}

void TimelinePeriodController::requestCurrentTimeReveal() {
  if (disposed_) return;
  ++reveal_request_;
  notifyListeners();
}

void TimelinePeriodController::suspendCurrentPeriodFollowing() {
  if (disposed_ || !following_) return;
  following_ = false;
  notifyListeners();
}

Task<bool> TimelinePeriodController::reconcileCalendarDay() {
  if (disposed_) co_return false;
  std::shared_ptr<TimelinePeriodController> self = shared_from_this();
  const CalendarDate now = today();
  const CalendarDate before = observed_day_;
  const bool dateChanged = now != before;
  if (dateChanged) {
    observed_day_ = now;
    notifyListeners();
  }
  const bool follow = following_ && !navigating_ && !selection_.contains(now) &&
                      timeline_->allowsAutomaticPeriodNavigation();
  if (follow) {
    const bool moved = co_await changeSelection(selection_.withAnchor(now), false, false);
    if (moved && following_) requestCurrentTimeReveal();
    co_return moved;
  }
  if (dateChanged && isPeriodWithSummaries()) {
    const std::vector<CalendarDate> days = selection_.summaryDays();
    const bool shown = std::find(days.begin(), days.end(), before) != days.end() ||
                       std::find(days.begin(), days.end(), now) != days.end();
    if (shown) {
      ++summary_revision_;
      co_await summaryLoadFor(selection_);
    }
  }
  co_return false;
}

Task<bool> TimelinePeriodController::followCurrentPeriod() {
  if (disposed_) co_return false;
  std::shared_ptr<TimelinePeriodController> self = shared_from_this();
  if (!selection_.contains(today())) {
    const bool moved = co_await reconcileCalendarDay();
    co_return moved;
  }
  co_await reconcileCalendarDay();
  if (disposed_ || !following_ || navigating_) co_return false;
  requestCurrentTimeReveal();
  co_return true;
}

void TimelinePeriodController::updateFirstDayOfWeek(int firstDayOfWeek) {
  if (disposed_ || firstDayOfWeek < 1 || firstDayOfWeek > 7) return;
  if (firstDayOfWeek == selection_.firstDayOfWeek()) return;
  selection_ = TimelinePeriodSelection(selection_.resolution(), selection_.anchor(), firstDayOfWeek);
  ++summary_revision_;
  notifyListeners();
  if (isPeriodWithSummaries()) {
    Task<void> started = summaryLoadFor(selection_);
    (void)started;
  }
}

// --- Summaries

Task<void> TimelinePeriodController::refreshSummariesContaining(CalendarDate day) {
  if (disposed_ || !isPeriodWithSummaries() || !selection_.contains(day)) co_return;
  std::shared_ptr<TimelinePeriodController> self = shared_from_this();
  ++summary_revision_;
  co_await summaryLoadFor(selection_);
}

Task<void> TimelinePeriodController::refreshCurrentSummaries() {
  if (disposed_ || !isPeriodWithSummaries() || !containsToday()) co_return;
  std::shared_ptr<TimelinePeriodController> self = shared_from_this();
  co_await summaryLoadFor(selection_);
}

Task<void> TimelinePeriodController::retrySummaries() {
  if (disposed_ || !isPeriodWithSummaries()) co_return;
  std::shared_ptr<TimelinePeriodController> self = shared_from_this();
  co_await summaryLoadFor(selection_);
}

Task<void> TimelinePeriodController::summaryLoadFor(TimelinePeriodSelection requested) {
  RequestKey key{requested, summary_revision_};
  if (auto found = in_flight_.find(key); found != in_flight_.end()) return found->second.done.future();
  Completer<void> done;
  const std::int64_t serial = ++load_serial_;
  in_flight_.emplace(key, InFlight{serial, done});
  Task<void> waiting = done.future();
  detach(runSummaryLoad(shared_from_this(), std::move(key), serial, std::move(done)));
  return waiting;
}

Task<void> TimelinePeriodController::runSummaryLoad(std::shared_ptr<TimelinePeriodController> self, RequestKey key,
                                                    std::int64_t serial, Completer<void> done) {
  co_await self->performSummaryLoad(key.selection);
  // A later load under the same key may have replaced this entry.
  if (auto found = self->in_flight_.find(key); found != self->in_flight_.end() && found->second.serial == serial) {
    self->in_flight_.erase(found);
  }
  done.complete();
}

Task<void> TimelinePeriodController::performSummaryLoad(TimelinePeriodSelection requested) {
  if (disposed_) co_return;
  const std::int64_t generation = ++summary_generation_;
  const bool refresh = !summaries_.empty() && summary_period_ == requested;
  summary_status_ = refresh ? TimelineSummaryLoadStatus::refreshing : TimelineSummaryLoadStatus::loading;
  if (!refresh) summaries_.clear();
  notifyListeners();
  std::shared_ptr<TimelineDaySummarySource> source = summary_source_;
  std::optional<TimelineSummaryRangeResult> result;
  try {
    TimelineSummaryRangeResult loaded = co_await source->loadRange(requested.summaryDays());
    result = std::move(loaded);
  } catch (...) {
    result.reset();
  }
  if (disposed_ || generation != summary_generation_ || !(requested == selection_)) co_return;
  if (!result) {
    summary_status_ = refresh ? TimelineSummaryLoadStatus::refreshError : TimelineSummaryLoadStatus::error;
  } else {
    summaries_ = std::move(result->days);
    summary_period_ = requested;
    summary_status_ = TimelineSummaryLoadStatus::ready;
  }
  notifyListeners();
}

void TimelinePeriodController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++summary_generation_;
}

}  // namespace qv
