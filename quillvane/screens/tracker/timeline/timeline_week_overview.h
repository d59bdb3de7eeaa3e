// The week overview and the frame it shares with the month overview.
//
// TimelineSummaryOverview shows what the period controller holds of a week's
// or month's day summaries: a progress indicator while they first load, an
// error with "Retry", or the overview's content (under a thin progress bar
// while refreshing, under a banner with "Retry" after a failed refresh). It
// rebuilds on every notification of the controller and keeps a 60-second
// refresh timer exactly while the shown period holds today.
//
// TimelineWeekOverview lists the seven days: each a row with the working
// hours' coverage bar and the day's full-day facts, or an unavailable row
// for a day without a summary; a row opens its day.
#pragma once

#include <gtkmm.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/subscription.h"
#include "quillvane/screens/tracker/timeline/timeline_day_summaries.h"
#include "quillvane/screens/tracker/timeline/timeline_period_controller.h"

namespace qv {

class TimelineSummaryOverview : public Gtk::Box {
 public:
  static constexpr std::chrono::milliseconds kRefreshInterval{60'000};

  ~TimelineSummaryOverview() override;

  bool refreshTimerRunning() const { return refresh_timer_.connected(); }
  // What the overview shows now: "loading", "error" or "content".
  std::string shownState() const { return stack_.get_visible_child_name(); }
  bool refreshBarShown() const { return refreshing_bar_.get_visible(); }
  bool refreshErrorShown() const { return banner_.get_visible(); }
  Gtk::Button& retryButton() { return retry_; }
  Gtk::Button& bannerRetryButton() { return banner_retry_; }

 protected:
  struct Texts {
    std::string keyPrefix;  // "timeline-week"
    std::string periodName;  // "Week"
    std::string errorText;  // "Week summaries could not be loaded."
  };
  TimelineSummaryOverview(std::shared_ptr<TimelinePeriodController> period, Texts texts,
                          std::chrono::milliseconds refreshInterval);

  // Fills `into` (emptied before) from the controller's summaries.
  virtual void buildContent(Gtk::Box& into) = 0;
  // Builds again at the next turn of the loop (once however often asked).
  void scheduleRebuild();
  // Opens the day in the day timeline, after the click that asked for it.
  void openDay(CalendarDate day);
  const TimelinePeriodController& period() const { return *period_; }
  const TimelineDaySummary* summaryFor(CalendarDate day) const;
  std::shared_ptr<bool> alive() const { return alive_; }

  // Subclasses call it at the end of their constructor.
  void rebuild();

 private:
  void checkRefreshTimer();

  std::shared_ptr<TimelinePeriodController> period_;
  Texts texts_;
  std::chrono::milliseconds refresh_interval_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool rebuild_pending_ = false;

  Gtk::Stack stack_;
  Gtk::Box loading_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Spinner spinner_;
  Gtk::Box error_{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Image error_icon_;
  Gtk::Label error_text_;
  Gtk::Button retry_;
  Gtk::Box shown_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box banner_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label banner_text_;
  Gtk::Button banner_retry_;
  Gtk::Overlay overlay_;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::ProgressBar refreshing_bar_;
  sigc::connection refresh_timer_;
  sigc::connection pulse_timer_;
  Subscription period_subscription_;
};

// The week facts of a summary, in order ("1h accepted", ...).
std::vector<std::string> timelineWeekFacts(const TimelineDaySummary& summary);
// "Coverage in progress", "Capture outage", "Coverage unknown"; none when known.
std::optional<std::string> timelineCoverageNote(TimelineDayCoverage coverage);
// "Strip: 08:00 (UTC+01:00)–18:00 (UTC+01:00)".
std::string timelineStripLabel(const TimelineDaySummary& summary);
// What a screen reader hears of a day row.
std::string timelineWeekRowLabel(const TimelineDaySummary& summary);
// n + " unresolved suggestion(s)".
std::string timelineUnresolvedText(int count);

// The working-hours strip of a day: portions on a rounded track.
class TimelineCoverageBar : public Gtk::DrawingArea {
 public:
  explicit TimelineCoverageBar(TimelineDaySummary summary);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  TimelineDaySummary summary_;
};

class TimelineWeekOverview : public TimelineSummaryOverview {
 public:
  explicit TimelineWeekOverview(std::shared_ptr<TimelinePeriodController> period,
                                std::chrono::milliseconds refreshInterval = kRefreshInterval);

 protected:
  void buildContent(Gtk::Box& into) override;

 private:
  Gtk::Widget& dayRow(const TimelineDaySummary& summary);
  Gtk::Widget& unavailableRow(CalendarDate day);
};

}  // namespace qv
