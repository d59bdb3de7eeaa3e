#include "quillvane/screens/tracker/timeline/timeline_period_review.h"

#include <utility>

#include "quillvane/screens/tracker/timeline/timeline_period_text.h"

namespace qv {

TimelinePeriodReview::TimelinePeriodReview(std::shared_ptr<TimelinePeriodController> period, Gtk::Widget& dayView,
                                           std::function<void(std::exception_ptr)> navigationFailed,
                                           const Clock& clock, TrackerTimelineToolbar::Inputs toolbar)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      period_(std::move(period)),
      day_view_(dayView),
      scope_(period_, std::move(navigationFailed)) {
  set_name("tracker-timeline-review");
  toolbar.period = period_;
  toolbar.clock = &clock;
  toolbar_ = std::make_unique<TrackerTimelineToolbar>(std::move(toolbar));
  column_.pack_start(*toolbar_, false, false);
  stack_.add(day_view_, "day");
  column_.pack_start(stack_, true, true);
  scope_.add(column_);
  pack_start(scope_, true, true);
  show_all();
  period_subscription_ = period_->addListener([this] {
    if (switch_pending_) return;
    switch_pending_ = true;
    // Not inside the notification: it may come from a click in the overview
    // that is about to go.
    timelineLater(alive_, [this] {
      switch_pending_ = false;
      showResolution();
    });
  });
  showResolution();
}

TimelinePeriodReview::~TimelinePeriodReview() {
  *alive_ = false;
  period_subscription_ = {};
  stack_.remove(day_view_);
}

void TimelinePeriodReview::showResolution() {
  if (period_->isDisposed()) return;
  const TimelineResolution resolution = period_->selection().resolution();
  // A click on an overview's row or cell leaves the focus in a widget that
  // goes now: it moves to the period title, so the period keys keep working.
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  Gtk::Widget* focus = window != nullptr ? window->get_focus() : nullptr;
  auto inside = [focus](Gtk::Widget* overview) {
    return focus != nullptr && overview != nullptr && (focus == overview || focus->is_ancestor(*overview));
  };
  const bool focusGoes = (resolution != TimelineResolution::week && inside(week_.get())) ||
                         (resolution != TimelineResolution::month && inside(month_.get()));
  if (resolution != TimelineResolution::week && week_) {
    stack_.remove(*week_);
    week_.reset();
  }
  if (resolution != TimelineResolution::month && month_) {
    stack_.remove(*month_);
    month_.reset();
  }
  switch (resolution) {
    case TimelineResolution::day:
      stack_.set_visible_child("day");
      break;
    case TimelineResolution::week:
      if (!week_) {
        week_ = std::make_unique<TimelineWeekOverview>(period_);
        stack_.add(*week_, "week");
        week_->show();
      }
      stack_.set_visible_child("week");
      break;
    case TimelineResolution::month:
      if (!month_) {
        month_ = std::make_unique<TimelineMonthOverview>(period_);
        stack_.add(*month_, "month");
        month_->show();
      }
      stack_.set_visible_child("month");
      break;
  }
  if (focusGoes) title().button().grab_focus();
}

}  // namespace qv
