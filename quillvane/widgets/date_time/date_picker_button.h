// The smaller button of a range bound: shows the bound's date and opens the
// date dialog in the entry mode last chosen on this device. It only reports
// the pick; the range editor applies it. Future days cannot be picked, and
// the end cannot go before the start.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>

#include "base/async/clock.h"
#include "quillvane/utils/date_time_text.h"
#include "quillvane/widgets/date_time/date_picker_dialog.h"
#include "quillvane/widgets/date_time/picker_entry_mode.h"
#include "quillvane/widgets/time_range/start_or_end.h"

namespace qv {

struct DatePickerLimits {
  CalendarDate initial;
  CalendarDate first;
  CalendarDate last;
  bool operator==(const DatePickerLimits&) const = default;
};

// The end button starts at the other bound; every other one a year back from
// its initial day. Nothing after today.
DatePickerLimits datePickerLimits(std::optional<CalendarDate> value, StartOrEnd which,
                                  std::optional<CalendarDate> otherBound, CalendarDate today);

class DatePickerButton : public Gtk::Button {
 public:
  using OnPicked = std::function<void(StartOrEnd, CalendarDate)>;

  DatePickerButton(StartOrEnd which, std::shared_ptr<PreferenceStore> preferences, OnPicked onPicked,
                   const Clock& clock = SystemClock::instance());
  ~DatePickerButton() override;

  void setValue(std::optional<CalendarDate> value);
  void setOtherBound(std::optional<CalendarDate> otherBound) { other_bound_ = otherBound; }
  const std::optional<CalendarDate>& value() const { return value_; }
  PickerEntryMode entryMode() const { return entry_mode_; }

  void openDialog();
  // The open dialog, or nullptr.
  DatePickerDialog* dialog() { return dialog_.get(); }

 protected:
  void on_clicked() override;

 private:
  void showValue();
  void onResponse(int response);

  StartOrEnd which_;
  std::shared_ptr<PreferenceStore> preferences_;
  OnPicked on_picked_;
  const Clock& clock_;
  std::optional<CalendarDate> value_;
  std::optional<CalendarDate> other_bound_;
  PickerEntryMode entry_mode_ = PickerEntryMode::picker;
  std::unique_ptr<DatePickerDialog> dialog_;
};

}  // namespace qv
