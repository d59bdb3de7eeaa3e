#include "quillvane/widgets/date_time/time_picker_dialog.h"

#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>

#include <cstdio>

#include "quillvane/utils/date_time_text.h"
#include "quillvane/widgets/date_time/picker_dialog_parts.h"

namespace qv {
namespace {

std::string marker(int index) {
  UErrorCode status = U_ZERO_ERROR;
  icu::DateFormatSymbols symbols(icu::Locale::getDefault(), status);
  std::int32_t count = 0;
  const icu::UnicodeString* markers = symbols.getAmPmStrings(count);
  std::string text;
  if (U_FAILURE(status) || count <= index) return index == 0 ? "AM" : "PM";
  markers[index].toUTF8String(text);
  return text;
}

void setUpWheel(Gtk::SpinButton& wheel, double lowest, double highest, const char* name) {
  wheel.set_range(lowest, highest);
  wheel.set_increments(1, 5);
  wheel.set_wrap(true);
  wheel.set_numeric(true);
  wheel.set_digits(0);
  wheel.set_width_chars(2);
  gtk_orientable_set_orientation(GTK_ORIENTABLE(wheel.gobj()), GTK_ORIENTATION_VERTICAL);
  wheel.get_accessible()->set_name(name);
  addStyleClass(wheel, "qv-headline");
  // The wheels sit on the dialog's surface in either theme.
  static const Glib::RefPtr<Gtk::CssProvider> surface = [] {
    auto provider = Gtk::CssProvider::create();
    provider->load_from_data(
        "spinbutton, spinbutton entry, spinbutton button { background-color: transparent; background-image: none; "
        "box-shadow: none; }");
    return provider;
  }();
  wheel.get_style_context()->add_provider(surface, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

std::string morningMarker() { return marker(0); }
std::string afternoonMarker() { return marker(1); }

TimePickerDialog::TimePickerDialog(TimeOfDay initial, PickerEntryMode mode, bool twentyFourHour)
    : Gtk::Dialog("Select time", true), mode_(mode), twenty_four_hour_(twentyFourHour) {
  addStyleClass(*this, "qv-dialog");
  set_resizable(false);
  heading_.set_text("Select time");
  heading_.set_xalign(0);
  addStyleClass(heading_, "qv-muted");
  switch_.set_relief(Gtk::RELIEF_NONE);
  addStyleClass(switch_, "qv-text");

  buildDial();
  input_.set_activates_default(true);
  input_.set_placeholder_text(formatShortTime(TimeOfDay{9, 30}, twenty_four_hour_));
  input_.get_accessible()->set_name("Enter time");
  addStyleClass(input_, "qv-text-field");
  stack_.add(dial_, "dial");
  stack_.add(input_, "input");
  stack_.set_homogeneous(false);

  error_.set_xalign(0);
  addStyleClass(error_, "qv-error-text");

  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  header->pack_start(heading_, Gtk::PACK_EXPAND_WIDGET);
  header->pack_end(switch_, Gtk::PACK_SHRINK);
  ok_ = layOutPickerDialog(*this, {header, &stack_, &error_});

  showOnDial(initial);
  input_.set_text(formatShortTime(initial, twenty_four_hour_));
  hour_.signal_value_changed().connect([this] { onDialChanged(); });
  minute_.signal_value_changed().connect([this] { onDialChanged(); });
  afternoon_.signal_toggled().connect([this] {
    afternoon_.set_label(afternoon_.get_active() ? afternoonMarker() : morningMarker());
    onDialChanged();
  });
  input_.signal_changed().connect([this] { onInputChanged(); });
  switch_.signal_clicked().connect([this] { switchEntryMode(); });
  show_all_children();
  afternoon_.set_visible(!twenty_four_hour_);
  showMode();
  choose(initial);
}

void TimePickerDialog::buildDial() {
  setUpWheel(hour_, twenty_four_hour_ ? 0 : 1, twenty_four_hour_ ? 23 : 12, "Hour");
  setUpWheel(minute_, 0, 59, "Minute");
  // Minutes always read with two digits.
  minute_.signal_output().connect([this] {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", minute_.get_value_as_int());
    minute_.set_text(text);
    return true;
  }, false);
  auto* colon = Gtk::make_managed<Gtk::Label>(":");
  addStyleClass(*colon, "qv-headline");
  afternoon_.get_accessible()->set_name("Afternoon");
  addStyleClass(afternoon_, "qv-outlined");
  dial_.set_halign(Gtk::ALIGN_CENTER);
  dial_.pack_start(hour_, Gtk::PACK_SHRINK);
  dial_.pack_start(*colon, Gtk::PACK_SHRINK);
  dial_.pack_start(minute_, Gtk::PACK_SHRINK);
  dial_.pack_start(afternoon_, Gtk::PACK_SHRINK);
}

void TimePickerDialog::setDial(int hour, int minute, bool afternoon) {
  updating_ = true;
  hour_.set_value(hour);
  minute_.set_value(minute);
  afternoon_.set_active(afternoon);
  afternoon_.set_label(afternoon ? afternoonMarker() : morningMarker());
  updating_ = false;
  onDialChanged();
}

void TimePickerDialog::showOnDial(TimeOfDay time) {
  if (twenty_four_hour_) {
    setDial(time.hour, time.minute, false);
  } else {
    int shownHour = time.hour % 12 == 0 ? 12 : time.hour % 12;
    setDial(shownHour, time.minute, time.hour >= 12);
  }
}

void TimePickerDialog::switchEntryMode() {
  if (!maySwitch(mode_)) return;
  mode_ = opensTyped(mode_) ? PickerEntryMode::picker : PickerEntryMode::input;
  if (selected_) {
    if (opensTyped(mode_)) {
      input_.set_text(formatShortTime(*selected_, twenty_four_hour_));
    } else {
      showOnDial(*selected_);
    }
  }
  showMode();
  mode_changed_.emit(mode_);
}

void TimePickerDialog::showMode() {
  const bool typed = opensTyped(mode_);
  stack_.set_visible_child(typed ? static_cast<Gtk::Widget&>(input_) : dial_);
  switch_.set_visible(maySwitch(mode_));
  switch_.set_image_from_icon_name(typed ? "alarm-symbolic" : "input-keyboard-symbolic", Gtk::ICON_SIZE_BUTTON);
  switch_.get_accessible()->set_name(typed ? "Switch to dial" : "Switch to text input");
  switch_.set_tooltip_text(typed ? "Switch to dial" : "Switch to text input");
  if (typed) input_.grab_focus();
}

void TimePickerDialog::onDialChanged() {
  if (updating_) return;
  int hour = hour_.get_value_as_int();
  int minute = minute_.get_value_as_int();
  if (!twenty_four_hour_) hour = hour % 12 + (afternoon_.get_active() ? 12 : 0);
  choose(TimeOfDay{hour, minute});
}

void TimePickerDialog::onInputChanged() {
  if (!opensTyped(mode_)) return;
  choose(parseShortTime(input_.get_text().raw()));
}

void TimePickerDialog::choose(std::optional<TimeOfDay> time) {
  selected_ = time;
  error_.set_text(time ? "" : "Enter a valid time");
  error_.set_visible(!time);
  if (ok_) ok_->set_sensitive(time.has_value());
}

}  // namespace qv
