#include "quillvane/screens/tracker/timeline/timeline_week_overview.h"

#include <algorithm>
#include <utility>

#include "base/async/detach.h"
#include "quillvane/screens/tracker/timeline/timeline_gaps.h"
#include "quillvane/screens/tracker/timeline/timeline_period_text.h"
#include "quillvane/utils/time_utils.h"

namespace qv {

namespace {

constexpr char kWeekCalendarTodayIcon[] = "x-office-calendar-symbolic";
constexpr char kWeekChevronIcon[] = "go-next-symbolic";
constexpr int kWeekDateColumnWidth = 76;
constexpr int kWeekBarHeight = 8;

bool weekPositive(Duration d) { return d > Duration{0}; }

Gtk::Label& weekCaption(const std::string& text) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_line_wrap(true);
  label->get_style_context()->add_class("caption");
  return *label;
}

std::string weekJoined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : separator) + parts[i];
  return out;
}

Gtk::Image& weekIcon(const char* name) {
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(name, Gtk::ICON_SIZE_MENU);
  return *image;
}

}  // namespace

// --- Facts and labels

std::string timelineUnresolvedText(int count) {
  return std::to_string(count) + " unresolved " + (count == 1 ? "suggestion" : "suggestions");
}

std::vector<std::string> timelineWeekFacts(const TimelineDaySummary& s) {
  std::vector<std::string> facts;
  if (weekPositive(s.acceptedDuration)) facts.push_back(timelineGapDuration(s.acceptedDuration) + " accepted");
  if (weekPositive(s.suggestedDuration)) facts.push_back(timelineGapDuration(s.suggestedDuration) + " suggested");
  if (weekPositive(s.breakDuration)) facts.push_back(timelineGapDuration(s.breakDuration) + " break");
  if (s.isConfirmedIdle()) facts.push_back(timelineGapDuration(s.confirmedIdleDuration) + " confirmed idle");
  if (s.unresolvedSuggestionCount > 0) {
    facts.push_back(timelineUnresolvedText(s.unresolvedSuggestionCount));
  } else if (s.coverage == TimelineDayCoverage::known) {
    facts.push_back("No suggestions remaining");
  }
  if (s.activityChoiceCount > 0) facts.push_back("Activity choice needed");
  switch (s.coverage) {
    case TimelineDayCoverage::captureOutage:
      facts.push_back(timelineGapDuration(s.captureOutageDuration) + " capture outage");
      break;
    case TimelineDayCoverage::unknown:
      facts.push_back("Coverage unknown");
      break;
    case TimelineDayCoverage::partial:
      facts.push_back("Coverage in progress");
      break;
    case TimelineDayCoverage::known:
      if (s.isKnownNoActivity()) facts.push_back("No recorded activity");
      break;
  }
  if (facts.empty()) facts.push_back("No recorded activity");
  return facts;
}

std::optional<std::string> timelineCoverageNote(TimelineDayCoverage coverage) {
  switch (coverage) {
    case TimelineDayCoverage::partial:
      return "Coverage in progress";
    case TimelineDayCoverage::captureOutage:
      return "Capture outage";
    case TimelineDayCoverage::unknown:
      return "Coverage unknown";
    case TimelineDayCoverage::known:
      break;
  }
  return std::nullopt;
}

std::string timelineStripLabel(const TimelineDaySummary& s) {
  return "Strip: " + formatTimelineLocalTime(s.stripStart, "Hm") + " (" + formatLocalOffset(s.stripStart) + ")\u2013" +
         formatTimelineLocalTime(s.stripEnd, "Hm") + " (" + formatLocalOffset(s.stripEnd) + ")";
}

std::string timelineWeekRowLabel(const TimelineDaySummary& s) {
  std::string label = formatTimelineDateSkeleton(s.day, "MMMEd") + (s.isToday ? ", today" : "") + ". ";
  if (const auto note = timelineCoverageNote(s.coverage)) label += *note + ". ";
  label += "Full-day totals. " + weekJoined(timelineWeekFacts(s), ". ") + ". " + timelineStripLabel(s) + ". Open Day view.";
  return label;
}

// --- The shared frame

TimelineSummaryOverview::TimelineSummaryOverview(std::shared_ptr<TimelinePeriodController> period, Texts texts,
                                                 std::chrono::milliseconds refreshInterval)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      period_(std::move(period)),
      texts_(std::move(texts)),
      refresh_interval_(refreshInterval) {
  set_name(texts_.keyPrefix + "-overview-frame");
  loading_.set_name(texts_.keyPrefix + "-loading");
  timelineAccessibleName(loading_, "Loading " + texts_.periodName + " overview");
  timelineAccessibleName(spinner_, "Loading " + texts_.periodName + " overview");
  spinner_.set_size_request(32, 32);
  loading_.set_valign(Gtk::ALIGN_CENTER);
  loading_.set_halign(Gtk::ALIGN_CENTER);
  loading_.pack_start(spinner_, false, false);
  stack_.add(loading_, "loading");

  error_.set_name(texts_.keyPrefix + "-error");
  error_.set_valign(Gtk::ALIGN_CENTER);
  error_.set_halign(Gtk::ALIGN_CENTER);
  error_icon_.set_from_icon_name("dialog-error-symbolic", Gtk::ICON_SIZE_DIALOG);
  error_text_.set_text(texts_.errorText);
  error_text_.set_line_wrap(true);
  retry_.set_label("Retry");
  retry_.set_name(texts_.keyPrefix + "-retry");
  retry_.set_image_from_icon_name("view-refresh-symbolic");
  retry_.set_always_show_image(true);
  retry_.set_halign(Gtk::ALIGN_CENTER);
  retry_.signal_clicked().connect([this] {
    auto period = period_;
    detach(period->retrySummaries());
  });
  error_.pack_start(error_icon_, false, false);
  error_.pack_start(error_text_, false, false);
  error_.pack_start(retry_, false, false);
  stack_.add(error_, "error");

  banner_.set_name(texts_.keyPrefix + "-refresh-error");
  banner_.set_border_width(8);
  banner_text_.set_text("The " + texts_.periodName + " overview could not be refreshed. Previous data is still shown.");
  banner_text_.set_line_wrap(true);
  banner_text_.set_xalign(0);
  banner_retry_.set_label("Retry");
  banner_retry_.set_name(texts_.keyPrefix + "-refresh-retry");
  banner_retry_.set_relief(Gtk::RELIEF_NONE);
  banner_retry_.signal_clicked().connect([this] {
    auto period = period_;
    detach(period->retrySummaries());
  });
  banner_.pack_start(banner_text_, true, true);
  banner_.pack_start(banner_retry_, false, false);
  refreshing_bar_.set_name(texts_.keyPrefix + "-refreshing");
  timelineAccessibleName(refreshing_bar_, "Refreshing " + texts_.periodName + " overview");
  refreshing_bar_.set_valign(Gtk::ALIGN_START);
  refreshing_bar_.set_no_show_all(true);
  refreshing_bar_.set_pulse_step(0.1);
  overlay_.add(content_);
  overlay_.add_overlay(refreshing_bar_);
  banner_.set_no_show_all(true);
  shown_.pack_start(banner_, false, false);
  shown_.pack_start(overlay_, true, true);
  stack_.add(shown_, "content");
  pack_start(stack_, true, true);
  show_all();
  period_subscription_ = period_->addListener([this] { scheduleRebuild(); });
}

TimelineSummaryOverview::~TimelineSummaryOverview() {
  *alive_ = false;
  refresh_timer_.disconnect();
  pulse_timer_.disconnect();
}

void TimelineSummaryOverview::scheduleRebuild() {
  if (rebuild_pending_) return;
  rebuild_pending_ = true;
  timelineLater(alive_, [this] {
    rebuild_pending_ = false;
    rebuild();
  });
}

void TimelineSummaryOverview::rebuild() {
  checkRefreshTimer();
  const TimelineSummaryLoadStatus status = period_->summaryStatus();
  const bool loading = status == TimelineSummaryLoadStatus::idle || status == TimelineSummaryLoadStatus::loading;
  if (loading) {
    spinner_.start();
    stack_.set_visible_child("loading");
  } else {
    spinner_.stop();
  }
  if (status == TimelineSummaryLoadStatus::error) stack_.set_visible_child("error");
  pulse_timer_.disconnect();
  refreshing_bar_.set_visible(status == TimelineSummaryLoadStatus::refreshing);
  if (status == TimelineSummaryLoadStatus::refreshing) {
    pulse_timer_ = Glib::signal_timeout().connect(
        [this] {
          refreshing_bar_.pulse();
          return true;
        },
        100);
  }
  banner_.set_visible(status == TimelineSummaryLoadStatus::refreshError);
  if (status == TimelineSummaryLoadStatus::ready || status == TimelineSummaryLoadStatus::refreshing ||
      status == TimelineSummaryLoadStatus::refreshError) {
    for (Gtk::Widget* child : content_.get_children()) content_.remove(*child);
    buildContent(content_);
    content_.show_all();
    banner_text_.show();
    banner_retry_.show();
    stack_.set_visible_child("content");
  }
}

void TimelineSummaryOverview::checkRefreshTimer() {
  const bool holdsToday = period_->containsToday();
  if (holdsToday && !refresh_timer_.connected()) {
    refresh_timer_ = Glib::signal_timeout().connect(
        [this] {
          auto period = period_;
          detach(period->refreshCurrentSummaries());
          return true;
        },
        static_cast<unsigned>(refresh_interval_.count()));
  } else if (!holdsToday && refresh_timer_.connected()) {
    refresh_timer_.disconnect();
  }
}

void TimelineSummaryOverview::openDay(CalendarDate day) {
  timelineLater(alive_, [period = period_, day] {
    detach([](std::shared_ptr<TimelinePeriodController> p, CalendarDate d) -> Task<void> {
      co_await p->selectDay(d);
    }(period, day));
  });
}

const TimelineDaySummary* TimelineSummaryOverview::summaryFor(CalendarDate day) const {
  for (const TimelineDaySummary& summary : period_->summaries()) {
    if (summary.day == day) return &summary;
  }
  return nullptr;
}

// --- Coverage bar

TimelineCoverageBar::TimelineCoverageBar(TimelineDaySummary summary) : summary_(std::move(summary)) {
  set_name("timeline-week-coverage-bar");
  set_size_request(-1, kWeekBarHeight);
  set_can_focus(false);
}

bool TimelineCoverageBar::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const ColorScheme scheme = timelineSchemeOf(*this);
  const double width = get_allocated_width();
  const double height = get_allocated_height();
  timelineRoundedRectangle(cr, 0, 0, width, height, height / 2);
  timelineSetSource(cr, scheme.surfaceContainerHighest);
  cr->fill_preserve();
  cr->clip();
  const double span = std::chrono::duration<double>(summary_.stripEnd - summary_.stripStart).count();
  if (span <= 0) return true;
  for (const TimelineSummaryPortion& portion : summary_.portions) {
    const double left = std::chrono::duration<double>(portion.start - summary_.stripStart).count() / span * width;
    const double extent = std::chrono::duration<double>(portion.end - portion.start).count() / span * width;
    switch (portion.kind) {
      case TimelineSummaryPortionKind::acceptedWork:
        timelineSetSource(cr, scheme.primary);
        break;
      case TimelineSummaryPortionKind::suggestedWork:
        timelineSetSource(cr, scheme.tertiary);
        break;
      case TimelineSummaryPortionKind::breakTime:
        timelineSetSource(cr, scheme.secondary);
        break;
      case TimelineSummaryPortionKind::confirmedIdle:
        timelineSetSource(cr, scheme.outline);
        break;
    }
    cr->rectangle(left, 0, extent, height);
    cr->fill();
  }
  return true;
}

// --- Week

TimelineWeekOverview::TimelineWeekOverview(std::shared_ptr<TimelinePeriodController> period,
                                           std::chrono::milliseconds refreshInterval)
    : TimelineSummaryOverview(std::move(period), {"timeline-week", "Week", "Week summaries could not be loaded."},
                              refreshInterval) {
  set_name("timeline-week-overview-frame");
  rebuild();
}

void TimelineWeekOverview::buildContent(Gtk::Box& into) {
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  auto* rows = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 0);
  rows->set_name("timeline-week-overview");
  const std::vector<CalendarDate> days = period().selection().weekDays();
  for (std::size_t i = 0; i < days.size(); ++i) {
    if (i > 0) rows->pack_start(*Gtk::make_managed<Gtk::Separator>(), false, false);
    const TimelineDaySummary* summary = summaryFor(days[i]);
    rows->pack_start(summary != nullptr ? dayRow(*summary) : unavailableRow(days[i]), false, false);
  }
  scroller->add(*rows);
  into.pack_start(*scroller, true, true);
}

Gtk::Widget& TimelineWeekOverview::dayRow(const TimelineDaySummary& summary) {
  auto* row = Gtk::make_managed<TimelinePaintedButton<Gtk::Button>>();
  row->set_name("timeline-week-day-" + timelineIsoDate(summary.day));
  timelineAccessibleName(*row, timelineWeekRowLabel(summary));
  if (summary.isToday) {
    row->setPainter([](const Cairo::RefPtr<Cairo::Context>& cr, int width, int height, const ColorScheme& scheme) {
      Rgba tint = scheme.primaryContainer;
      tint.alpha = 72;
      timelineSetSource(cr, tint);
      cr->rectangle(0, 0, width, height);
      cr->fill();
    });
  }
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  line->set_border_width(4);

  auto* date = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  date->set_size_request(kWeekDateColumnWidth, -1);
  if (summary.isToday) {
    Gtk::Image& today = weekIcon(kWeekCalendarTodayIcon);
    today.set_name("timeline-week-today-icon");
    today.set_halign(Gtk::ALIGN_START);
    date->pack_start(today, false, false);
  }
  auto* dateText = Gtk::make_managed<Gtk::Label>(formatTimelineDateSkeleton(summary.day, "MMMEd"));
  dateText->set_name("timeline-week-date");
  dateText->set_xalign(0);
  dateText->set_line_wrap(true);
  dateText->set_lines(2);
  // Wraps inside the fixed column, so every row's middle starts at one x.
  dateText->set_max_width_chars(1);
  dateText->get_style_context()->add_class("title-small");
  date->pack_start(*dateText, false, false);
  line->pack_start(*date, false, false);

  auto* middle = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 3);
  Gtk::Label& strip = weekCaption(timelineStripLabel(summary));
  strip.set_name("timeline-week-strip");
  middle->pack_start(strip, false, false);
  middle->pack_start(*Gtk::make_managed<TimelineCoverageBar>(summary), false, false);
  middle->pack_start(weekCaption("Full-day totals"), false, false);
  for (const std::string& fact : timelineWeekFacts(summary)) {
    Gtk::Label& label = weekCaption("\u2022 " + fact);
    label.set_name("timeline-week-fact");
    middle->pack_start(label, false, false);
  }
  line->pack_start(*middle, true, true);

  if (const auto note = timelineCoverageNote(summary.coverage)) {
    Gtk::Image& noteIcon = weekIcon(summary.coverage == TimelineDayCoverage::captureOutage ? "dialog-warning-symbolic"
                                                                                        : "dialog-question-symbolic");
    noteIcon.set_name(summary.coverage == TimelineDayCoverage::captureOutage ? "timeline-week-warning-icon"
                                                                             : "timeline-week-help-icon");
    noteIcon.set_tooltip_text(*note);
    noteIcon.set_valign(Gtk::ALIGN_CENTER);
    line->pack_start(noteIcon, false, false);
  }
  Gtk::Image& chevron = weekIcon(kWeekChevronIcon);
  chevron.set_valign(Gtk::ALIGN_CENTER);
  line->pack_start(chevron, false, false);
  row->add(*line);
  row->signal_clicked().connect([this, day = summary.day] { openDay(day); });
  return *row;
}

Gtk::Widget& TimelineWeekOverview::unavailableRow(CalendarDate day) {
  auto* row = Gtk::make_managed<Gtk::Button>();
  row->set_relief(Gtk::RELIEF_NONE);
  row->set_name("timeline-week-day-" + timelineIsoDate(day));
  const std::string date = formatTimelineDateSkeleton(day, "MMMEd");
  timelineAccessibleName(*row, date + ". Summary unavailable. Open Day view.");
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  line->set_border_width(4);
  Gtk::Image& error = weekIcon("dialog-error-symbolic");
  error.set_name("timeline-week-unavailable-icon");
  line->pack_start(error, false, false);
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  auto* title = Gtk::make_managed<Gtk::Label>(date);
  title->set_xalign(0);
  texts->pack_start(*title, false, false);
  Gtk::Label& subtitle = weekCaption("Summary unavailable");
  subtitle.set_name("timeline-week-unavailable");
  texts->pack_start(subtitle, false, false);
  line->pack_start(*texts, true, true);
  Gtk::Image& chevron = weekIcon(kWeekChevronIcon);
  chevron.set_valign(Gtk::ALIGN_CENTER);
  line->pack_start(chevron, false, false);
  row->add(*line);
  row->signal_clicked().connect([this, day] { openDay(day); });
  return *row;
}

}  // namespace qv
