// TimelineMonthOverview: the 42 days of a month grid as a calendar, each
// cell with its day number, small fact icons and, when there is room, its
// first fact; the selected day and today are marked and the days of the
// neighbouring months set apart. A cell opens its day. The frame (loading,
// error, refresh bar and banner, the 60-second timer while the month holds
// today) is the week overview's. Under 620 pixels of width it is compact:
// one-letter weekday names, no captions.
#pragma once

#include <string>
#include <vector>

#include "quillvane/screens/tracker/timeline/timeline_week_overview.h"

namespace qv {

// The month facts of a summary, in order ("Coverage in progress", ...).
std::vector<std::string> timelineMonthFacts(const TimelineDaySummary& summary);
// The tooltips of the summary's fact icons, in order.
std::vector<std::string> timelineMonthIconTips(const TimelineDaySummary& summary);

class TimelineMonthOverview : public TimelineSummaryOverview {
 public:
  static constexpr int kCompactBelowWidth = 620;
  static constexpr double kCellAspect = 1.05;

  explicit TimelineMonthOverview(std::shared_ptr<TimelinePeriodController> period,
                                 std::chrono::milliseconds refreshInterval = kRefreshInterval);

  bool compact() const { return compact_; }

 protected:
  void buildContent(Gtk::Box& into) override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  struct Cell {
    CalendarDate date;
    bool selected = false;
    bool inSelectedMonth = false;
    int position = 0;
  };
  Gtk::Widget& dayCell(const TimelineDaySummary& summary, const Cell& cell);
  Gtk::Widget& unavailableCell(const Cell& cell);

  bool compact_ = false;
  int cell_height_ = 0;
  std::vector<Gtk::Widget*> cells_;
};

}  // namespace qv
