#include "quillvane/widgets/date_time/date_picker_dialog.h"

#include "quillvane/widgets/date_time/picker_dialog_parts.h"

namespace qv {

DatePickerDialog::DatePickerDialog(CalendarDate initial, CalendarDate first, CalendarDate last,
                                   PickerEntryMode mode)
    : Gtk::Dialog("Select date", true), first_(first), last_(last), mode_(mode) {
  addStyleClass(*this, "qv-dialog");
  set_default_size(328, -1);
  set_resizable(false);

  heading_.set_text("Select date");
  heading_.set_xalign(0);
  addStyleClass(heading_, "qv-muted");
  shown_.set_xalign(0);
  addStyleClass(shown_, "qv-headline");
  switch_.set_relief(Gtk::RELIEF_NONE);
  addStyleClass(switch_, "qv-text");
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  header->pack_start(shown_, Gtk::PACK_EXPAND_WIDGET);
  header->pack_end(switch_, Gtk::PACK_SHRINK);

  showOnCalendar(initial);
  input_.set_text(formatDateYMd(initial));
  input_.set_placeholder_text(formatDateYMd(CalendarDate{2025, 12, 31}));
  input_.set_activates_default(true);
  input_.get_accessible()->set_name("Enter date");
  addStyleClass(input_, "qv-text-field");
  stack_.add(calendar_, "calendar");
  stack_.add(input_, "input");
  stack_.set_homogeneous(false);
  stack_.set_vhomogeneous(false);

  error_.set_xalign(0);
  addStyleClass(error_, "qv-error-text");

  ok_ = layOutPickerDialog(*this, {&heading_, header, &stack_, &error_});

  calendar_.signal_day_selected().connect([this] { onCalendarChanged(); });
  calendar_.signal_day_selected_double_click().connect([this] {
    if (selected_) response(Gtk::RESPONSE_OK);
  });
  input_.signal_changed().connect([this] { onInputChanged(); });
  switch_.signal_clicked().connect([this] { switchEntryMode(); });
  show_all_children();
  showMode();
  if (opensTyped(mode_)) {
    onInputChanged();
  } else {
    onCalendarChanged();
  }
}

void DatePickerDialog::switchEntryMode() {
  if (!maySwitch(mode_)) return;
  mode_ = opensTyped(mode_) ? PickerEntryMode::picker : PickerEntryMode::input;
  if (selected_) {
    if (opensTyped(mode_)) {
      input_.set_text(formatDateYMd(*selected_));
    } else {
      showOnCalendar(*selected_);
    }
  }
  showMode();
  mode_changed_.emit(mode_);
}

void DatePickerDialog::showOnCalendar(CalendarDate date) {
  // A selected day the new month lacks would upset the calendar: go to the
  // first, change the month, then pick the day.
  calendar_.select_day(1);
  calendar_.select_month(static_cast<guint>(date.month - 1), static_cast<guint>(date.year));
  calendar_.select_day(static_cast<guint>(date.day));
}

void DatePickerDialog::showMode() {
  const bool typed = opensTyped(mode_);
  stack_.set_visible_child(typed ? static_cast<Gtk::Widget&>(input_) : calendar_);
  switch_.set_visible(maySwitch(mode_));
  switch_.set_image_from_icon_name(typed ? "x-office-calendar-symbolic" : "document-edit-symbolic",
                                   Gtk::ICON_SIZE_BUTTON);
  switch_.get_accessible()->set_name(typed ? "Switch to calendar" : "Switch to input");
  switch_.set_tooltip_text(typed ? "Switch to calendar" : "Switch to input");
  if (typed) input_.grab_focus();
}

void DatePickerDialog::onCalendarChanged() {
  guint year = 0;
  guint month = 0;
  guint day = 0;
  calendar_.get_date(year, month, day);
  if (day == 0) {
    choose(std::nullopt, "");
    return;
  }
  choose(CalendarDate{static_cast<int>(year), static_cast<int>(month) + 1, static_cast<int>(day)},
         "Out of range.");
}

void DatePickerDialog::onInputChanged() {
  std::optional<CalendarDate> typed = parseDateYMd(input_.get_text().raw());
  choose(typed, typed ? "Out of range." : "Invalid format.");
}

void DatePickerDialog::choose(std::optional<CalendarDate> date, const char* problem) {
  const bool inside = date && *date >= first_ && *date <= last_;
  selected_ = inside ? date : std::nullopt;
  shown_.set_text(date ? formatDateYMd(*date) : "");
  error_.set_text(inside ? "" : problem);
  error_.set_visible(!inside);
  if (ok_) ok_->set_sensitive(inside);
}

}  // namespace qv
