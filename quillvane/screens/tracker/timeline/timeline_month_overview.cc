#include "quillvane/screens/tracker/timeline/timeline_month_overview.h"

#include <algorithm>

#include "quillvane/screens/tracker/timeline/timeline_period_text.h"

namespace qv {

namespace {

bool monthPositive(Duration d) { return d > Duration{0}; }

Gtk::Image& monthSmallIcon(const char* name, const std::string& tip, const std::string& key) {
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(name, Gtk::ICON_SIZE_MENU);
  image->set_pixel_size(12);
  image->set_tooltip_text(tip);
  image->set_name(key);
  return *image;
}

std::string monthJoined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : separator) + parts[i];
  return out;
}

// The cell's frame and background: thick primary outline when selected,
// the today tint, the surface for the shown month, the lowest container
// for its neighbours.
TimelinePaintedButton<Gtk::ToggleButton>::Painter monthCellPainter(bool selected, bool today, bool inMonth) {
  return [=](const Cairo::RefPtr<Cairo::Context>& cr, int width, int height, const ColorScheme& scheme) {
    const double inset = selected ? 1.5 : 1;
    timelineRoundedRectangle(cr, inset, inset, width - 2 * inset, height - 2 * inset, 6);
    Rgba background = inMonth ? scheme.surface : scheme.surfaceContainerLowest;
    if (today) {
      background = scheme.primaryContainer;
      background.alpha = 90;
    }
    timelineSetSource(cr, background);
    cr->fill_preserve();
    timelineSetSource(cr, selected ? scheme.primary : scheme.outlineVariant);
    cr->set_line_width(selected ? 2.5 : 1);
    cr->stroke();
  };
}

}  // namespace

std::vector<std::string> timelineMonthFacts(const TimelineDaySummary& s) {
  std::vector<std::string> facts;
  if (s.coverage == TimelineDayCoverage::captureOutage) {
    facts.push_back("Capture outage");
  } else if (s.coverage == TimelineDayCoverage::unknown) {
    facts.push_back("Coverage unknown");
  } else if (s.coverage == TimelineDayCoverage::partial) {
    facts.push_back("Coverage in progress");
  }
  if (monthPositive(s.acceptedDuration) || monthPositive(s.suggestedDuration)) facts.push_back("Activity present");
  if (s.unresolvedSuggestionCount > 0) facts.push_back(timelineUnresolvedText(s.unresolvedSuggestionCount));
  if (facts.empty()) facts.push_back("No navigation indicators");
  return facts;
}

std::vector<std::string> timelineMonthIconTips(const TimelineDaySummary& s) {
  std::vector<std::string> tips;
  if (s.coverage == TimelineDayCoverage::captureOutage) {
    tips.push_back("Capture outage");
  } else if (s.coverage == TimelineDayCoverage::unknown) {
    tips.push_back("Coverage unknown");
  }
  if (s.coverage == TimelineDayCoverage::partial) tips.push_back("Coverage in progress");
  if (monthPositive(s.acceptedDuration) || monthPositive(s.suggestedDuration)) tips.push_back("Activity present");
  if (s.unresolvedSuggestionCount > 0) tips.push_back(timelineUnresolvedText(s.unresolvedSuggestionCount));
  return tips;
}

TimelineMonthOverview::TimelineMonthOverview(std::shared_ptr<TimelinePeriodController> period,
                                             std::chrono::milliseconds refreshInterval)
    : TimelineSummaryOverview(std::move(period), {"timeline-month", "Month", "Month summaries could not be loaded."},
                              refreshInterval) {
  set_name("timeline-month-overview-frame");
  rebuild();
}

void TimelineMonthOverview::on_size_allocate(Gtk::Allocation& allocation) {
  const bool compact = allocation.get_width() < kCompactBelowWidth;
  const int height = static_cast<int>((allocation.get_width() - (compact ? 8 : 24)) / 7.0 / kCellAspect);
  TimelineSummaryOverview::on_size_allocate(allocation);
  if (compact != compact_) {
    compact_ = compact;
    scheduleRebuild();
  }
  if (height != cell_height_) {
    cell_height_ = height;
    // A new size request from inside an allocation would be ignored.
    timelineLater(alive(), [this] {
      for (Gtk::Widget* cell : cells_) cell->set_size_request(-1, cell_height_);
    });
  }
}

void TimelineMonthOverview::buildContent(Gtk::Box& into) {
  cells_.clear();
  auto* grid = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  grid->set_name("timeline-month-overview");
  const int margin = compact_ ? 4 : 12;
  grid->set_margin_start(margin);
  grid->set_margin_end(margin);
  const TimelinePeriodSelection& selection = period().selection();
  const std::vector<CalendarDate> days = selection.monthGridDays();
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 0);
  header->set_homogeneous(true);
  header->set_name("timeline-month-weekdays");
  for (std::size_t i = 0; i < 7; ++i) {
    auto* label = Gtk::make_managed<Gtk::Label>(formatTimelineDatePattern(days[i], compact_ ? "EEEEE" : "EEE"));
    label->get_style_context()->add_class("caption");
    header->pack_start(*label, true, true);
  }
  grid->pack_start(*header, false, false);
  auto* cells = Gtk::make_managed<Gtk::Grid>();
  cells->set_column_homogeneous(true);
  cells->set_row_homogeneous(true);
  // Rows keep the cells' proportion; the grid does not stretch to the height.
  cells->set_valign(Gtk::ALIGN_START);
  const CalendarDate anchor = selection.anchor();
  for (std::size_t i = 0; i < days.size(); ++i) {
    Cell cell{days[i], days[i] == anchor, days[i].year == anchor.year && days[i].month == anchor.month,
              static_cast<int>(i) + 1};
    const TimelineDaySummary* summary = summaryFor(days[i]);
    Gtk::Widget& widget = summary != nullptr ? dayCell(*summary, cell) : unavailableCell(cell);
    if (cell_height_ > 0) widget.set_size_request(-1, cell_height_);
    cells_.push_back(&widget);
    cells->attach(widget, static_cast<int>(i % 7), static_cast<int>(i / 7));
  }
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller->add(*cells);
  grid->pack_start(*scroller, true, true);
  into.pack_start(*grid, true, true);
}

Gtk::Widget& TimelineMonthOverview::dayCell(const TimelineDaySummary& summary, const Cell& cell) {
  auto& button = timelineSelectionToggle(cell.selected);
  button.set_name("timeline-month-day-" + timelineIsoDate(cell.date));
  const std::vector<std::string> facts = timelineMonthFacts(summary);
  timelineAccessibleName(button, formatTimelineDateSkeleton(cell.date, "yMMMMEEEEd") + ", " +
                                     (cell.inSelectedMonth ? "in selected month" : "outside selected month") + ", " +
                                     (cell.selected ? "selected, " : "") + (summary.isToday ? "today, " : "") +
                                     monthJoined(facts, ", ") + ". Open Day view. " + std::to_string(cell.position) +
                                     " of 42.");
  button.setPainter(monthCellPainter(cell.selected, summary.isToday, cell.inSelectedMonth));
  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  body->set_border_width(compact_ ? 1 : 4);
  auto* top = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 2);
  if (cell.selected) {
    top->pack_start(monthSmallIcon("object-select-symbolic", "Selected", "timeline-month-selected-icon"), false, false);
  } else if (summary.isToday) {
    top->pack_start(monthSmallIcon("x-office-calendar-symbolic", "Today", "timeline-month-today-icon"), false, false);
  }
  auto* number = Gtk::make_managed<Gtk::Label>();
  number->set_name("timeline-month-day-number");
  const bool bold = cell.selected || summary.isToday;
  number->set_markup(bold ? "<b>" + std::to_string(cell.date.day) + "</b>" : std::to_string(cell.date.day));
  if (!cell.inSelectedMonth) number->set_opacity(0.6);
  top->pack_start(*number, false, false);
  body->pack_start(*top, false, false);
  auto* icons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 1);
  icons->set_name("timeline-month-icons");
  if (summary.coverage == TimelineDayCoverage::captureOutage) {
    icons->pack_start(monthSmallIcon("dialog-warning-symbolic", "Capture outage", "timeline-month-icon"), false, false);
  } else if (summary.coverage == TimelineDayCoverage::unknown) {
    icons->pack_start(monthSmallIcon("dialog-question-symbolic", "Coverage unknown", "timeline-month-icon"), false, false);
  }
  if (summary.coverage == TimelineDayCoverage::partial) {
    icons->pack_start(monthSmallIcon("alarm-symbolic", "Coverage in progress", "timeline-month-icon"), false, false);
  }
  if (monthPositive(summary.acceptedDuration) || monthPositive(summary.suggestedDuration)) {
    icons->pack_start(monthSmallIcon("view-list-symbolic", "Activity present", "timeline-month-icon"), false, false);
  }
  if (summary.unresolvedSuggestionCount > 0) {
    icons->pack_start(monthSmallIcon("emblem-synchronizing-symbolic", timelineUnresolvedText(summary.unresolvedSuggestionCount),
                                "timeline-month-icon"),
                      false, false);
  }
  // Packed from the bottom: the caption under the icons.
  if (!compact_) {
    auto* captionLabel = Gtk::make_managed<Gtk::Label>(facts.front());
    captionLabel->set_name("timeline-month-caption");
    captionLabel->set_ellipsize(Pango::ELLIPSIZE_END);
    captionLabel->set_xalign(0);
    captionLabel->get_style_context()->add_class("caption");
    body->pack_end(*captionLabel, false, false);
  }
  body->pack_end(*icons, false, false);
  button.add(*body);
  button.signal_clicked().connect([this, date = cell.date] { openDay(date); });
  return button;
}

Gtk::Widget& TimelineMonthOverview::unavailableCell(const Cell& cell) {
  auto& button = timelineSelectionToggle(cell.selected);
  button.set_name("timeline-month-day-" + timelineIsoDate(cell.date));
  timelineAccessibleName(button, formatTimelineDateSkeleton(cell.date, "yMMMMEEEEd") +
                                     ", summary unavailable. Open Day view. " + std::to_string(cell.position) +
                                     " of 42.");
  button.setPainter(monthCellPainter(cell.selected, false, cell.inSelectedMonth));
  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  body->set_border_width(compact_ ? 1 : 4);
  auto* number = Gtk::make_managed<Gtk::Label>(std::to_string(cell.date.day));
  number->set_xalign(0);
  body->pack_start(*number, false, false);
  Gtk::Image& error = monthSmallIcon("dialog-error-symbolic", "Summary unavailable", "timeline-month-unavailable-icon");
  error.set_halign(Gtk::ALIGN_START);
  body->pack_end(error, false, false);
  button.add(*body);
  button.signal_clicked().connect([this, date = cell.date] { openDay(date); });
  return button;
}

}  // namespace qv
