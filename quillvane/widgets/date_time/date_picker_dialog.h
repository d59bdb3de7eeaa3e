// The dialog a date button opens: a calendar or a typed date (as the entry
// mode says, switchable unless the mode is one of the "only" ones), limited
// to the days from `first` to `last`. OK is offered only for a day inside the
// limits; the owner reads `selected()` on Gtk::RESPONSE_OK.
#pragma once

#include <gtkmm.h>

#include <optional>

#include "quillvane/utils/date_time_text.h"
#include "quillvane/widgets/date_time/picker_entry_mode.h"

namespace qv {

class DatePickerDialog : public Gtk::Dialog {
 public:
  DatePickerDialog(CalendarDate initial, CalendarDate first, CalendarDate last, PickerEntryMode mode);

  std::optional<CalendarDate> selected() const { return selected_; }
  PickerEntryMode entryMode() const { return mode_; }
  bool showsCalendar() const { return !opensTyped(mode_); }

  // Between the calendar and the typed input, when the mode allows it.
  void switchEntryMode();
  // Selects `date` on the calendar, as a click on that day of its month would.
  void showOnCalendar(CalendarDate date);
  sigc::signal<void(PickerEntryMode)>& signalEntryModeChanged() { return mode_changed_; }

  Gtk::Calendar& calendar() { return calendar_; }
  Gtk::Entry& input() { return input_; }
  Gtk::Button& switchButton() { return switch_; }
  Gtk::Label& errorLabel() { return error_; }
  Gtk::Button* okButton() { return ok_; }

 private:
  void showMode();
  void onCalendarChanged();
  void onInputChanged();
  void choose(std::optional<CalendarDate> date, const char* problem);

  CalendarDate first_;
  CalendarDate last_;
  PickerEntryMode mode_;
  std::optional<CalendarDate> selected_;
  Gtk::Label heading_;
  Gtk::Label shown_;
  Gtk::Stack stack_;
  Gtk::Calendar calendar_;
  Gtk::Entry input_;
  Gtk::Button switch_;
  Gtk::Label error_;
  Gtk::Button* ok_ = nullptr;
  sigc::signal<void(PickerEntryMode)> mode_changed_;
};

}  // namespace qv
