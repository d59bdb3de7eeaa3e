#include "quillvane/widgets/time_range/time_range_editor.h"

#include "quillvane/widgets/time_range/range_bound_edits.h"

namespace qv {
namespace {

std::optional<TimeOfDay> timeOf(const std::optional<DateTime>& bound) {
  if (!bound) return std::nullopt;
  LocalDateTime fields = bound->fields();
  return TimeOfDay{fields.hour, fields.minute};
}

std::optional<CalendarDate> dateOf(const std::optional<DateTime>& bound) {
  if (!bound) return std::nullopt;
  return CalendarDate::of(*bound);
}

void setClass(Gtk::Widget& widget, const char* name, bool on) {
  auto style = widget.get_style_context();
  if (on) {
    style->add_class(name);
  } else {
    style->remove_class(name);
  }
}

}  // namespace

DateTimeWidget::DateTimeWidget(DateTimeRangeManager& manager, StartOrEnd which, TimeRangeEditorModel& editor,
                               bool treatMidnightAsUnset, std::shared_ptr<PreferenceStore> preferences,
                               const Clock& clock)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 4),
      manager_(manager),
      which_(which),
      editor_(editor),
      time_(which, treatMidnightAsUnset, preferences,
            [this](StartOrEnd bound, TimeOfDay picked) { timeChangeHandler(bound, picked); }, clock),
      date_(which, preferences, [this](StartOrEnd bound, CalendarDate picked) { dateChangeHandler(bound, picked); },
            clock) {
  label_.set_text(which == StartOrEnd::start ? "Start:" : "End:");
  label_.set_xalign(0.5);
  label_.get_style_context()->add_class("qv-muted");
  pack_start(label_, Gtk::PACK_SHRINK);
  // Two thirds of the height for the time, one third for the date.
  auto* buttons = Gtk::make_managed<Gtk::Grid>();
  buttons->set_row_homogeneous(true);
  buttons->set_hexpand(true);
  time_.set_hexpand(true);
  date_.set_hexpand(true);
  buttons->attach(time_, 0, 0, 1, 2);
  buttons->attach(date_, 0, 2, 1, 1);
  pack_start(*buttons, Gtk::PACK_EXPAND_WIDGET);
  refresh();
}

void DateTimeWidget::refresh() {
  const std::optional<DateTime>& bound = which_ == StartOrEnd::start ? manager_.start() : manager_.end();
  const std::optional<DateTime>& other = which_ == StartOrEnd::start ? manager_.end() : manager_.start();
  time_.setValue(timeOf(bound));
  date_.setValue(dateOf(bound));
  date_.setOtherBound(dateOf(other));
}

void DateTimeWidget::timeChangeHandler(StartOrEnd which, TimeOfDay picked) {
  editor_.changeHandler(which, applyPickedTime(manager_, which, picked));
}

void DateTimeWidget::dateChangeHandler(StartOrEnd which, CalendarDate picked) {
  editor_.changeHandler(which, applyPickedDate(manager_, which, picked));
}

TimeRangeEditor::TimeRangeEditor(DateTimeRangeManager& manager, TimeRangeEditorModel::RangeChanged onRangeChanged,
                                 bool treatMidnightAsUnset, bool showOffsets,
                                 std::shared_ptr<PreferenceStore> preferences, const Clock& clock)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
      manager_(manager),
      model_(manager, std::move(onRangeChanged)),
      show_offsets_(showOffsets) {
  get_style_context()->add_class("qv-card");
  set_border_width(12);
  start_ = std::make_unique<DateTimeWidget>(manager, StartOrEnd::start, model_, treatMidnightAsUnset, preferences,
                                            clock);
  end_ = std::make_unique<DateTimeWidget>(manager, StartOrEnd::end, model_, treatMidnightAsUnset, preferences,
                                          clock);
  columns_.set_homogeneous(true);
  columns_.pack_start(*start_, Gtk::PACK_EXPAND_WIDGET);
  columns_.pack_start(*end_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(columns_, Gtk::PACK_EXPAND_WIDGET);

  offsets_.set_homogeneous(true);
  start_offset_.set_name("timeline-start-offset");
  end_offset_.set_name("timeline-end-offset");
  for (Gtk::Label* caption : {&start_offset_, &end_offset_}) {
    caption->set_xalign(0.5);
    caption->get_style_context()->add_class("qv-muted");
    caption->get_style_context()->add_class("qv-dense");
    offsets_.pack_start(*caption, Gtk::PACK_EXPAND_WIDGET);
  }
  // Shown or hidden by refresh() alone, whatever the window shows.
  offsets_.set_no_show_all(true);
  offsets_.show_all_children();
  message_.set_no_show_all(true);
  pack_start(offsets_, Gtk::PACK_SHRINK);
  message_.set_xalign(0.5);
  message_.set_line_wrap(true);
  pack_start(message_, Gtk::PACK_SHRINK);

  model_.setRedraw([this] { refresh(); });
  show_all_children();
  refresh();
}

void TimeRangeEditor::refresh() {
  start_->refresh();
  end_->refresh();
  offsets_.set_visible(show_offsets_);
  if (show_offsets_) {
    refreshOffset(start_offset_, StartOrEnd::start, manager_.start());
    refreshOffset(end_offset_, StartOrEnd::end, manager_.end());
  }
  std::optional<RangeMessageLine> line = model_.messageLine();
  message_.set_visible(line.has_value());
  message_.set_text(line ? line->text : "");
  setClass(message_, "qv-error-text", line && line->isError);
  setClass(message_, "qv-muted", line && !line->isError);
}

void TimeRangeEditor::refreshOffset(Gtk::Label& caption, StartOrEnd which, const std::optional<DateTime>& bound) {
  caption.set_text(bound ? formatLocalOffset(bound->instant()) : "");
  caption.get_accessible()->set_name(bound ? boundWord(which) + " timezone, " + caption.get_text() : "");
}

}  // namespace qv
