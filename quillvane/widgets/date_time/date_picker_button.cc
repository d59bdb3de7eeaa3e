#include "quillvane/widgets/date_time/date_picker_button.h"

#include "quillvane/widgets/date_time/picker_dialog_parts.h"

namespace qv {

DatePickerLimits datePickerLimits(std::optional<CalendarDate> value, StartOrEnd which,
                                  std::optional<CalendarDate> otherBound, CalendarDate today) {
  CalendarDate initial = value.value_or(today);
  CalendarDate lower = which == StartOrEnd::end && otherBound ? *otherBound : initial.plusDays(-365);
  return {initial, lower > initial ? initial : lower, today};
}

DatePickerButton::DatePickerButton(StartOrEnd which, std::shared_ptr<PreferenceStore> preferences,
                                   OnPicked onPicked, const Clock& clock)
    : which_(which), preferences_(std::move(preferences)), on_picked_(std::move(onPicked)), clock_(clock) {
  set_relief(Gtk::RELIEF_NONE);
  get_style_context()->add_class("qv-text");
  entry_mode_ = readPickerEntryMode(preferences_.get(), kDatePickerModeKey);
  showValue();
}

DatePickerButton::~DatePickerButton() = default;

void DatePickerButton::setValue(std::optional<CalendarDate> value) {
  if (value == value_) return;
  value_ = value;
  showValue();
}

void DatePickerButton::showValue() {
  std::string text = value_ ? formatDateYMd(*value_) : "Select a date";
  set_label(text);
  get_accessible()->set_name(boundWord(which_) + " date, " + (value_ ? text : "not set"));
}

void DatePickerButton::on_clicked() {
  Gtk::Button::on_clicked();
  openDialog();
}

void DatePickerButton::openDialog() {
  CalendarDate today = CalendarDate::of(DateTime::local(clock_.now()));
  DatePickerLimits limits = datePickerLimits(value_, which_, other_bound_, today);
  dialog_ = std::make_unique<DatePickerDialog>(limits.initial, limits.first, limits.last, entry_mode_);
  dialog_->signalEntryModeChanged().connect([this](PickerEntryMode mode) {
    entry_mode_ = mode;
    storePickerEntryMode(preferences_, kDatePickerModeKey, mode);
  });
  dialog_->signal_response().connect([this](int response) { onResponse(response); });
  presentOver(*this, *dialog_);
}

void DatePickerButton::onResponse(int response) {
  std::optional<CalendarDate> picked = response == Gtk::RESPONSE_OK ? dialog_->selected() : std::nullopt;
  closeAfterResponse(dialog_);
  if (picked && on_picked_) on_picked_(which_, *picked);
}

}  // namespace qv
