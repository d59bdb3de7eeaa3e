// The large button of a range bound: shows the bound's clock time and opens
// the time dialog in the entry mode last chosen on this device. With
// `treatMidnightAsUnset` a bound at 00:00 reads as not set ("-") until the
// user has picked 00:00 in the dialog. It only reports the pick.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>

#include "base/async/clock.h"
#include "quillvane/utils/time_utils.h"
#include "quillvane/widgets/date_time/picker_entry_mode.h"
#include "quillvane/widgets/date_time/time_picker_dialog.h"
#include "quillvane/widgets/time_range/start_or_end.h"

namespace qv {

// The desktop's clock format when it states one, else the locale's.
bool desktopUses24HourClock();

class TimePickerButton : public Gtk::Button {
 public:
  using OnPicked = std::function<void(StartOrEnd, TimeOfDay)>;

  TimePickerButton(StartOrEnd which, bool treatMidnightAsUnset, std::shared_ptr<PreferenceStore> preferences,
                   OnPicked onPicked, const Clock& clock = SystemClock::instance());
  ~TimePickerButton() override;

  // The owner's new value; the shown one follows only when it differs.
  void setValue(std::optional<TimeOfDay> value);
  const std::optional<TimeOfDay>& shownValue() const { return shown_; }
  bool midnightPicked() const { return midnight_picked_; }
  PickerEntryMode entryMode() const { return entry_mode_; }
  // The button's text follows the desktop's clock format unless set here.
  void setUse24HourClock(bool twentyFourHour);

  void openDialog();
  TimePickerDialog* dialog() { return dialog_.get(); }

 protected:
  void on_clicked() override;

 private:
  std::optional<TimeOfDay> pickerValue(std::optional<TimeOfDay> value) const;
  void showValue();
  void onResponse(int response);

  StartOrEnd which_;
  bool treat_midnight_as_unset_;
  std::shared_ptr<PreferenceStore> preferences_;
  OnPicked on_picked_;
  const Clock& clock_;
  bool twenty_four_hour_;
  std::optional<TimeOfDay> value_;
  std::optional<TimeOfDay> shown_;
  bool midnight_picked_ = false;
  PickerEntryMode entry_mode_ = PickerEntryMode::picker;
  std::unique_ptr<TimePickerDialog> dialog_;
};

}  // namespace qv
