// The timeline side of the tracker page: the day timeline, its period
// selection and the entry editor, built together when the page is created.
// Building fails when the session has no review service (its store would
// not open); the page then shows the timeline's unavailable notice and the
// list view works alone.
#pragma once

#include <gtkmm.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/screens/tracker/tracker_services.h"
#include "quillvane/utils/date_time_text.h"

namespace qv {

class TrackerTimelineToolbar;

class TrackerTimelineSide {
 public:
  virtual ~TrackerTimelineSide() = default;

  // Reloads the selected day.
  virtual Task<void> load() = 0;
  // Notices a new calendar day (midnight rollover) and follows into it;
  // a failing guard or day load is passed on.
  virtual Task<bool> reconcileCalendarDay() = 0;
  // 1 (Monday) .. 7 (Sunday).
  virtual void updateFirstDayOfWeek(int isoWeekday) = 0;
  // Follows the current period across midnight and, while following,
  // asks the strip to show the current time; true when it did.
  virtual Task<bool> followCurrentPeriod() = 0;
  virtual CalendarDate selectedDay() const = 0;
  // A structural change or a review-preset change runs.
  virtual bool mutating() const = 0;
  // The day view or the period overview, owned by the side.
  virtual Gtk::Widget& view() = 0;
  // The row above the view; none when the view has no toolbar.
  virtual TrackerTimelineToolbar* toolbar() { return nullptr; }
  // Period, then timeline, then entry editor.
  virtual void dispose() = 0;
  // Where the side's own unawaited navigations (the view's refresh and
  // period keys) report a failure.
  virtual void setNavigationFailureReporter(std::function<void(std::exception_ptr)>) {}

  // --- What the walkthrough reads and points at.
  // Called on every change of the day timeline.
  virtual Subscription addChangeListener(std::function<void()>) { return Subscription(); }
  // Suggestion spans of the loaded day.
  virtual std::size_t suggestedCount() const { return 0; }
  // Whether the first selected span (in start order) is a suggestion; none
  // while nothing is selected.
  virtual std::optional<bool> firstSelectedIsSuggestion() const { return std::nullopt; }
  // Told, with whether it is a suggestion, of each span the user selects.
  virtual void setUserSelectionHandler(std::function<void(bool suggestion)>) {}
  // Null where the side has no such region.
  virtual Gtk::Widget* stripRegion() { return nullptr; }
  virtual Gtk::Widget* inspectorRegion() { return nullptr; }
  // The row of period arrows and day actions, and its "New entry" button.
  virtual Gtk::Widget* toolbarRegion();
  virtual Gtk::Widget* newEntryAction();
};

class TimelineUnavailableError : public std::runtime_error {
 public:
  TimelineUnavailableError() : std::runtime_error("The day timeline has no review service for this profile.") {}
};

using TrackerTimelineFactory = std::function<std::unique_ptr<TrackerTimelineSide>(const TrackerServices&)>;

// The day timeline over the session's review service and the coordinator's
// notifiers; TimelineUnavailableError when the session has no review.
std::unique_ptr<TrackerTimelineSide> buildProductionTimelineSide(const TrackerServices& services);

}  // namespace qv
