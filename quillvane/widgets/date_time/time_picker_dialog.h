// The dialog a time button opens, since GTK 3 has none: hour and minute
// wheels (with a morning/afternoon switch on a 12-hour clock) or a typed
// time, as the entry mode says, switchable unless the mode is an "only" one.
// The owner reads `selected()` on Gtk::RESPONSE_OK.
#pragma once

#include <gtkmm.h>

#include <optional>
#include <string>

#include "quillvane/utils/time_utils.h"
#include "quillvane/widgets/date_time/picker_entry_mode.h"

namespace qv {

class TimePickerDialog : public Gtk::Dialog {
 public:
  TimePickerDialog(TimeOfDay initial, PickerEntryMode mode, bool twentyFourHour);

  std::optional<TimeOfDay> selected() const { return selected_; }
  PickerEntryMode entryMode() const { return mode_; }
  bool showsDial() const { return !opensTyped(mode_); }
  bool twentyFourHour() const { return twenty_four_hour_; }

  void switchEntryMode();
  sigc::signal<void(PickerEntryMode)>& signalEntryModeChanged() { return mode_changed_; }

  // The wheels: the hour as the clock shows it (1..12 or 0..23) and the
  // minute; on a 12-hour clock `afternoon` picks the second half of the day.
  void setDial(int hour, int minute, bool afternoon);
  Gtk::SpinButton& hourWheel() { return hour_; }
  Gtk::SpinButton& minuteWheel() { return minute_; }
  Gtk::ToggleButton& afternoonSwitch() { return afternoon_; }
  Gtk::Entry& input() { return input_; }
  Gtk::Button& switchButton() { return switch_; }
  Gtk::Label& errorLabel() { return error_; }
  Gtk::Button* okButton() { return ok_; }

 private:
  void buildDial();
  void showMode();
  void onDialChanged();
  void onInputChanged();
  void choose(std::optional<TimeOfDay> time);
  void showOnDial(TimeOfDay time);

  PickerEntryMode mode_;
  bool twenty_four_hour_;
  bool updating_ = false;
  std::optional<TimeOfDay> selected_;
  Gtk::Label heading_;
  Gtk::Stack stack_;
  Gtk::Box dial_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::SpinButton hour_;
  Gtk::SpinButton minute_;
  Gtk::ToggleButton afternoon_;
  Gtk::Entry input_;
  Gtk::Button switch_;
  Gtk::Label error_;
  Gtk::Button* ok_ = nullptr;
  sigc::signal<void(PickerEntryMode)> mode_changed_;
};

// The locale's "AM" and "PM".
std::string morningMarker();
std::string afternoonMarker();

}  // namespace qv
