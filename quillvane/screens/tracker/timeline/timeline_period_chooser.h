// TimelinePeriodChooser: what the period title's popup holds. Segments pick
// the resolution of a preview; under them a month calendar (day), the week
// picker or the month picker; at the bottom the current-period button.
// Segments and the pickers' arrows change only the preview; a picked date,
// week row or month cell, or the current-period button, commits a selection
// (the preview with that anchor). The preview lives as long as the chooser.
//
// The calendar is our own: it starts on the period's first weekday and keeps
// to January 1, 1970 .. December 31, 2100.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <vector>

#include "quillvane/screens/tracker/timeline/timeline_period_selection.h"
#include "quillvane/utils/date_time_text.h"

namespace qv {

inline constexpr CalendarDate kTimelineFirstSelectableDate{1970, 1, 1};
inline constexpr CalendarDate kTimelineLastSelectableDate{2100, 12, 31};

class TimelinePeriodChooser : public Gtk::Box {
 public:
  using Commit = std::function<void(TimelinePeriodSelection)>;

  TimelinePeriodChooser(TimelinePeriodSelection selection, CalendarDate today, Commit commit);
  ~TimelinePeriodChooser() override;

  const TimelinePeriodSelection& preview() const { return preview_; }
  // The month the day calendar shows (its first day); the anchor's month at first.
  CalendarDate calendarMonth() const { return calendar_month_; }

 private:
  void buildSegments();
  void setPreview(TimelinePeriodSelection preview);
  void rebuildBody();
  void buildDayCalendar();
  void buildWeekPicker();
  void buildMonthPicker();
  // The arrows and title shared by the pickers and the calendar.
  Gtk::Box& header(const std::string& title, std::function<void()> previous, std::function<void()> next,
                   bool previousEnabled, bool nextEnabled);
  Gtk::Box& weekdayLabels(const std::vector<CalendarDate>& firstWeek, const char* skeleton);
  void commit(CalendarDate anchor);

  TimelinePeriodSelection preview_;
  CalendarDate today_;
  Commit commit_;
  CalendarDate calendar_month_;
  bool updating_segments_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  Gtk::Box segments_{Gtk::ORIENTATION_HORIZONTAL, 0};
  Gtk::RadioButton::Group segment_group_;
  Gtk::RadioButton day_segment_;
  Gtk::RadioButton week_segment_;
  Gtk::RadioButton month_segment_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Separator divider_;
  Gtk::Button current_;
};

}  // namespace qv
