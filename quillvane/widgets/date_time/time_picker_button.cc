#include "quillvane/widgets/date_time/time_picker_button.h"

#include "quillvane/widgets/date_time/picker_dialog_parts.h"
#include "quillvane/utils/date_time_text.h"

namespace qv {

bool desktopUses24HourClock() {
  static const char* kSchema = "org.gnome.desktop.interface";
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  if (schema == nullptr) return localeUses24HourClock();
  bool known = g_settings_schema_has_key(schema, "clock-format");
  g_settings_schema_unref(schema);
  if (!known) return localeUses24HourClock();
  GSettings* settings = g_settings_new(kSchema);
  gchar* format = g_settings_get_string(settings, "clock-format");
  bool twentyFour = g_strcmp0(format, "12h") != 0;
  g_free(format);
  g_object_unref(settings);
  return twentyFour;
}

TimePickerButton::TimePickerButton(StartOrEnd which, bool treatMidnightAsUnset,
                                   std::shared_ptr<PreferenceStore> preferences, OnPicked onPicked,
                                   const Clock& clock)
    : which_(which),
      treat_midnight_as_unset_(treatMidnightAsUnset),
      preferences_(std::move(preferences)),
      on_picked_(std::move(onPicked)),
      clock_(clock),
      twenty_four_hour_(desktopUses24HourClock()) {
  set_relief(Gtk::RELIEF_NONE);
  get_style_context()->add_class("qv-text");
  get_style_context()->add_class("qv-title-large");
  entry_mode_ = readPickerEntryMode(preferences_.get(), kTimePickerModeKey);
  showValue();
}

TimePickerButton::~TimePickerButton() = default;

std::optional<TimeOfDay> TimePickerButton::pickerValue(std::optional<TimeOfDay> value) const {
  if (!value) return std::nullopt;
  if (TimeUtils::isNullTime(value) && !midnight_picked_ && treat_midnight_as_unset_) return std::nullopt;
  return value;
}

void TimePickerButton::setValue(std::optional<TimeOfDay> value) {
  if (value == value_) return;
  value_ = value;
  shown_ = pickerValue(value);
  showValue();
}

void TimePickerButton::setUse24HourClock(bool twentyFourHour) {
  twenty_four_hour_ = twentyFourHour;
  showValue();
}

void TimePickerButton::showValue() {
  std::string text = shown_ ? formatShortTime(*shown_, twenty_four_hour_) : "-";
  set_label(text);
  get_accessible()->set_name(boundWord(which_) + " time, " + (shown_ ? text : "not set"));
}

void TimePickerButton::on_clicked() {
  Gtk::Button::on_clicked();
  openDialog();
}

void TimePickerButton::openDialog() {
  TimeOfDay initial;
  if (shown_) {
    initial = *shown_;
  } else {
    LocalDateTime now = DateTime::local(clock_.now()).fields();
    initial = TimeOfDay{now.hour, now.minute};
  }
  // The dialog follows the locale's own clock, not the desktop's choice.
  dialog_ = std::make_unique<TimePickerDialog>(initial, entry_mode_, localeUses24HourClock());
  dialog_->signalEntryModeChanged().connect([this](PickerEntryMode mode) {
    entry_mode_ = mode;
    storePickerEntryMode(preferences_, kTimePickerModeKey, mode);
  });
  dialog_->signal_response().connect([this](int response) { onResponse(response); });
  presentOver(*this, *dialog_);
}

void TimePickerButton::onResponse(int response) {
  std::optional<TimeOfDay> picked = response == Gtk::RESPONSE_OK ? dialog_->selected() : std::nullopt;
  closeAfterResponse(dialog_);
  // Only a picked 00:00 shows midnight as a time from now on; a cancelled
  // dialog leaves a not-yet-chosen midnight as it was.
  if (!picked) return;
  if (TimeUtils::isNullTime(picked)) midnight_picked_ = true;
  if (on_picked_) on_picked_(which_, *picked);
  value_ = *picked;
  shown_ = *picked;
  showValue();
}

}  // namespace qv
