// How the picker dialogs open: with the calendar or dial, or typed, and
// whether the user may switch. The last way chosen is kept device-wide in
// the application's preference store, one integer per kind of dialog.
#pragma once

#include <memory>
#include <string>

namespace qv {

class PreferenceStore;

inline constexpr char kDatePickerModeKey[] = "quillvane_date_picker_mode";
inline constexpr char kTimePickerModeKey[] = "quillvane_time_picker_mode";

// The stored integers. "Picker" is the calendar or the dial.
enum class PickerEntryMode { picker = 0, input = 1, pickerOnly = 2, inputOnly = 3 };

inline bool opensTyped(PickerEntryMode mode) {
  return mode == PickerEntryMode::input || mode == PickerEntryMode::inputOnly;
}
inline bool maySwitch(PickerEntryMode mode) {
  return mode == PickerEntryMode::picker || mode == PickerEntryMode::input;
}

// The stored mode; the first one when the key is missing, unreadable or out
// of range, or there is no store.
PickerEntryMode readPickerEntryMode(const PreferenceStore* store, const std::string& key);
// Starts writing the mode; a failed write is logged and otherwise ignored.
void storePickerEntryMode(std::shared_ptr<PreferenceStore> store, const std::string& key, PickerEntryMode mode);

}  // namespace qv
