#include "quillvane/screens/tracker/timeline/timeline_period_chooser.h"

#include <algorithm>
#include <string>
#include <utility>

#include "quillvane/screens/tracker/timeline/timeline_period_text.h"

namespace qv {

namespace {

constexpr char kChooserCalendarTodayIcon[] = "x-office-calendar-symbolic";
constexpr char kChooserCheckIcon[] = "object-select-symbolic";

using ChooserToggle = TimelineSelectionToggle;

void chooserAccessible(Gtk::Widget& widget, const std::string& name) { timelineAccessibleName(widget, name); }

void chooserLater(const std::shared_ptr<bool>& alive, std::function<void()> action) { timelineLater(alive, std::move(action)); }

ChooserToggle& chooserSelectionButton(bool selected) { return timelineSelectionToggle(selected); }

// The outline of a selected row or cell, in the primary colour.
TimelinePaintedButton<Gtk::ToggleButton>::Painter chooserOutlinedWhen(bool selected) {
  return [selected](const Cairo::RefPtr<Cairo::Context>& cr, int width, int height, const ColorScheme& scheme) {
    if (!selected) return;
    timelineRoundedRectangle(cr, 1, 1, width - 2, height - 2, 8);
    timelineSetSource(cr, scheme.primary);
    cr->set_line_width(2);
    cr->stroke();
  };
}

bool chooserSameMonth(CalendarDate a, CalendarDate b) { return a.year == b.year && a.month == b.month; }

CalendarDate chooserFirstOfMonth(CalendarDate date) { return {date.year, date.month, 1}; }

// The first of the month `delta` months from `date`'s month.
CalendarDate chooserMonthShift(CalendarDate date, int delta) {
  const int index = date.year * 12 + (date.month - 1) + delta;
  return {index / 12, index % 12 + 1, 1};
}

int chooserDaysInMonth(int year, int month) {
  return g_date_get_days_in_month(static_cast<GDateMonth>(month), static_cast<GDateYear>(year));
}

bool chooserSelectable(CalendarDate date) {
  return !(date < kTimelineFirstSelectableDate) && !(kTimelineLastSelectableDate < date);
}

Gtk::Label& chooserSmallLabel(const std::string& text) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->get_style_context()->add_class("caption");
  return *label;
}

}  // namespace

TimelinePeriodChooser::TimelinePeriodChooser(TimelinePeriodSelection selection, CalendarDate today, Commit commit)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
      preview_(selection),
      today_(today),
      commit_(std::move(commit)),
      calendar_month_(chooserFirstOfMonth(selection.anchor())) {
  set_name("timeline-period-chooser");
  set_border_width(8);
  buildSegments();
  pack_start(segments_, false, false);
  pack_start(body_, true, true);
  pack_start(divider_, false, false);
  current_.set_name("timeline-chooser-current-period");
  current_.set_relief(Gtk::RELIEF_NONE);
  current_.set_image_from_icon_name(kChooserCalendarTodayIcon);
  current_.set_always_show_image(true);
  current_.set_halign(Gtk::ALIGN_END);
  current_.signal_clicked().connect([this] { chooserLater(alive_, [this] { this->commit(today_); }); });
  pack_start(current_, false, false);
  rebuildBody();
  show_all();
}

TimelinePeriodChooser::~TimelinePeriodChooser() { *alive_ = false; }

void TimelinePeriodChooser::buildSegments() {
  segments_.set_name("timeline-resolution-segments");
  segments_.get_style_context()->add_class("linked");
  segments_.set_halign(Gtk::ALIGN_CENTER);
  chooserAccessible(segments_, "Timeline resolution");
  const std::pair<Gtk::RadioButton*, std::pair<const char*, TimelineResolution>> segments[] = {
      {&day_segment_, {"Day", TimelineResolution::day}},
      {&week_segment_, {"Week", TimelineResolution::week}},
      {&month_segment_, {"Month", TimelineResolution::month}}};
  for (const auto& [button, what] : segments) {
    button->set_group(segment_group_);
    button->set_label(what.first);
    button->set_mode(false);
    button->set_name(std::string("timeline-resolution-") + what.first);
    button->set_active(preview_.resolution() == what.second);
    button->signal_toggled().connect([this, button, resolution = what.second] {
      if (updating_segments_ || !button->get_active()) return;
      chooserLater(alive_, [this, resolution] { setPreview(preview_.withResolution(resolution)); });
    });
    segments_.pack_start(*button, true, true);
  }
}

void TimelinePeriodChooser::setPreview(TimelinePeriodSelection preview) {
  const bool anchorChanged = !(preview.anchor() == preview_.anchor());
  preview_ = preview;
  if (anchorChanged) calendar_month_ = chooserFirstOfMonth(preview_.anchor());
  updating_segments_ = true;
  day_segment_.set_active(preview_.resolution() == TimelineResolution::day);
  week_segment_.set_active(preview_.resolution() == TimelineResolution::week);
  month_segment_.set_active(preview_.resolution() == TimelineResolution::month);
  updating_segments_ = false;
  rebuildBody();
}

void TimelinePeriodChooser::rebuildBody() {
  for (Gtk::Widget* child : body_.get_children()) body_.remove(*child);
  switch (preview_.resolution()) {
    case TimelineResolution::day:
      buildDayCalendar();
      current_.set_label("Today");
      break;
    case TimelineResolution::week:
      buildWeekPicker();
      current_.set_label("This week");
      break;
    case TimelineResolution::month:
      buildMonthPicker();
      current_.set_label("This month");
      break;
  }
  body_.show_all();
}

Gtk::Box& TimelinePeriodChooser::header(const std::string& title, std::function<void()> previous,
                                        std::function<void()> next, bool previousEnabled, bool nextEnabled) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  row->set_name("timeline-picker-header");
  auto arrow = [this](const char* icon, const char* tip, std::function<void()> action, bool enabled) {
    auto* button = Gtk::make_managed<Gtk::Button>();
    button->set_image_from_icon_name(icon);
    button->set_relief(Gtk::RELIEF_NONE);
    button->set_tooltip_text(tip);
    button->set_name(std::string("timeline-picker-") + tip);
    chooserAccessible(*button, tip);
    button->set_sensitive(enabled);
    button->signal_clicked().connect([this, action = std::move(action)] { chooserLater(alive_, action); });
    return button;
  };
  auto* label = Gtk::make_managed<Gtk::Label>(title);
  label->set_name("timeline-picker-title");
  label->get_style_context()->add_class("title-small");
  row->pack_start(*arrow("go-previous-symbolic", "Previous", std::move(previous), previousEnabled), false, false);
  row->pack_start(*label, true, true);
  row->pack_start(*arrow("go-next-symbolic", "Next", std::move(next), nextEnabled), false, false);
  return *row;
}

Gtk::Box& TimelinePeriodChooser::weekdayLabels(const std::vector<CalendarDate>& firstWeek, const char* skeleton) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
  row->set_homogeneous(true);
  for (std::size_t i = 0; i < 7; ++i) row->pack_start(chooserSmallLabel(formatTimelineDateSkeleton(firstWeek[i], skeleton)));
  return *row;
}

void TimelinePeriodChooser::buildDayCalendar() {
  auto* calendar = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  calendar->set_name("timeline-day-picker:" + timelineIsoDate(preview_.anchor()));
  chooserAccessible(*calendar, "Calendar");
  const CalendarDate shown = calendar_month_;
  calendar->pack_start(header(
                           formatTimelineDatePattern(shown, "MMMM y"),
                           [this] { calendar_month_ = chooserMonthShift(calendar_month_, -1); rebuildBody(); },
                           [this] { calendar_month_ = chooserMonthShift(calendar_month_, 1); rebuildBody(); },
                           kTimelineFirstSelectableDate < shown, shown < chooserFirstOfMonth(kTimelineLastSelectableDate)),
                       false, false);
  const TimelinePeriodSelection month(TimelineResolution::month, shown, preview_.firstDayOfWeek());
  const std::vector<CalendarDate> days = month.monthGridDays();
  calendar->pack_start(weekdayLabels(days, "EEEEE"), false, false);
  auto* grid = Gtk::make_managed<Gtk::Grid>();
  grid->set_row_homogeneous(true);
  grid->set_column_homogeneous(true);
  for (std::size_t i = 0; i < days.size(); ++i) {
    const CalendarDate date = days[i];
    const bool chosen = date == preview_.anchor();
    const bool isToday = date == today_;
    ChooserToggle& button = chooserSelectionButton(chosen);
    button.set_name("timeline-day-picker-" + timelineIsoDate(date));
    chooserAccessible(button, formatTimelineDateSkeleton(date, "yMMMMd") + (isToday ? ", today" : ""));
    auto* number = Gtk::make_managed<Gtk::Label>(std::to_string(date.day));
    if (!chooserSameMonth(date, shown)) number->set_opacity(0.5);
    button.add(*number);
    button.set_sensitive(chooserSelectable(date));
    button.setPainter([chosen, isToday](const Cairo::RefPtr<Cairo::Context>& cr, int width, int height,
                                        const ColorScheme& scheme) {
      if (!chosen && !isToday) return;
      const double radius = std::min(width, height) / 2.0 - 2;
      cr->arc(width / 2.0, height / 2.0, radius, 0, 2 * M_PI);
      if (chosen) {
        timelineSetSource(cr, scheme.primaryContainer);
        cr->fill();
      } else {
        timelineSetSource(cr, scheme.primary);
        cr->set_line_width(1.5);
        cr->stroke();
      }
    });
    button.signal_clicked().connect([this, date] { chooserLater(alive_, [this, date] { commit(date); }); });
    grid->attach(button, static_cast<int>(i % 7), static_cast<int>(i / 7));
  }
  calendar->pack_start(*grid, true, true);
  body_.pack_start(*calendar, true, true);
}

void TimelinePeriodChooser::buildWeekPicker() {
  const CalendarDate shown = chooserFirstOfMonth(preview_.anchor());
  body_.pack_start(header(
                       formatTimelineDatePattern(shown, "MMMM y"),
                       [this, shown] { setPreview(preview_.withAnchor(chooserMonthShift(shown, -1))); },
                       [this, shown] { setPreview(preview_.withAnchor(chooserMonthShift(shown, 1))); },
                       kTimelineFirstSelectableDate < shown, shown < chooserFirstOfMonth(kTimelineLastSelectableDate)),
                   false, false);
  const TimelinePeriodSelection firstWeek(TimelineResolution::week, shown, preview_.firstDayOfWeek());
  const CalendarDate gridStart = firstWeek.start();
  auto* labels = &weekdayLabels(firstWeek.weekDays(), "E");
  // The labels line up with the rows' days, left of the check mark's room.
  labels->set_margin_end(28);
  labels->set_margin_start(6);
  body_.pack_start(*labels, false, false);
  for (int row = 0; row < 6; ++row) {
    const CalendarDate first = calendarDayOffset(gridStart, row * 7);
    const bool chosen = preview_.start() == first;
    ChooserToggle& button = chooserSelectionButton(chosen);
    button.set_name("timeline-week-picker-" + timelineIsoDate(first));
    chooserAccessible(button, "Week of " + formatTimelineDateSkeleton(first, "yMMMMd"));
    button.setPainter(chooserOutlinedWhen(chosen));
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
    auto* cells = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
    cells->set_homogeneous(true);
    for (int d = 0; d < 7; ++d) {
      const CalendarDate day = calendarDayOffset(first, d);
      auto* cell = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
      auto* number = Gtk::make_managed<Gtk::Label>(std::to_string(day.day));
      if (!chooserSameMonth(day, shown)) number->set_opacity(0.5);
      auto* dot = Gtk::make_managed<Gtk::Label>(day == today_ ? "\u2022" : " ");
      dot->set_name(day == today_ ? "timeline-week-picker-today" : "");
      dot->get_style_context()->add_class("caption");
      cell->pack_start(*number, false, false);
      cell->pack_start(*dot, false, false);
      cells->pack_start(*cell, true, true);
    }
    line->pack_start(*cells, true, true);
    auto* check = Gtk::make_managed<Gtk::Image>();
    check->set_size_request(20, -1);
    if (chosen) check->set_from_icon_name(kChooserCheckIcon, Gtk::ICON_SIZE_MENU);
    line->pack_start(*check, false, false);
    button.add(*line);
    button.signal_clicked().connect([this, first] { chooserLater(alive_, [this, first] { commit(first); }); });
    body_.pack_start(button, false, false);
  }
}

void TimelinePeriodChooser::buildMonthPicker() {
  const CalendarDate anchor = preview_.anchor();
  auto yearShift = [this](int delta) {
    const CalendarDate a = preview_.anchor();
    setPreview(preview_.withAnchor(CalendarDate{a.year + delta, a.month, 1}));
  };
  body_.pack_start(header(
                       std::to_string(anchor.year), [yearShift] { yearShift(-1); }, [yearShift] { yearShift(1); },
                       anchor.year > kTimelineFirstSelectableDate.year, anchor.year < kTimelineLastSelectableDate.year),
                   false, false);
  auto* grid = Gtk::make_managed<Gtk::Grid>();
  grid->set_row_homogeneous(true);
  grid->set_column_homogeneous(true);
  grid->set_row_spacing(6);
  grid->set_column_spacing(6);
  for (int m = 1; m <= 12; ++m) {
    const CalendarDate target{anchor.year, m, std::min(anchor.day, chooserDaysInMonth(anchor.year, m))};
    const bool chosen = m == anchor.month;
    ChooserToggle& button = chooserSelectionButton(chosen);
    button.set_name("timeline-month-picker-" + std::to_string(anchor.year) + "-" + std::to_string(m));
    chooserAccessible(button, formatTimelineDatePattern(target, "MMMM y"));
    button.setPainter(chooserOutlinedWhen(chosen));
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
    line->set_halign(Gtk::ALIGN_CENTER);
    const bool current = !chosen && anchor.year == today_.year && m == today_.month;
    if (chosen || current) {
      auto* icon = Gtk::make_managed<Gtk::Image>();
      icon->set_from_icon_name(chosen ? kChooserCheckIcon : kChooserCalendarTodayIcon, Gtk::ICON_SIZE_MENU);
      icon->set_name(chosen ? "timeline-month-picker-check" : "timeline-month-picker-today");
      line->pack_start(*icon, false, false);
    }
    line->pack_start(*Gtk::make_managed<Gtk::Label>(formatTimelineDateSkeleton(target, "MMM")), false, false);
    button.add(*line);
    button.set_size_request(-1, 56);
    button.signal_clicked().connect([this, target] { chooserLater(alive_, [this, target] { commit(target); }); });
    grid->attach(button, (m - 1) % 3, (m - 1) / 3);
  }
  body_.pack_start(*grid, false, false);
}

void TimelinePeriodChooser::commit(CalendarDate anchor) {
  if (commit_) commit_(preview_.withAnchor(anchor));
}

}  // namespace qv
