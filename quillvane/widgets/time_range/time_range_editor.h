// The panel that edits a DateTimeRangeManager: the start and end side by
// side, each a large time button over a date button, optional UTC-offset
// captions, and a line with the range's length or the reason it cannot be
// saved. The owner calls validate() before it saves and reads the bounds
// from the manager.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>

#include "quillvane/widgets/date_time/date_picker_button.h"
#include "quillvane/widgets/date_time/time_picker_button.h"
#include "quillvane/widgets/time_range/date_time_range_manager.h"
#include "quillvane/widgets/time_range/time_range_editor_model.h"

namespace qv {

class PreferenceStore;

// One bound: its label, time button and date button. Applies the picks to
// the manager and hands the new value to the editor's change handler.
class DateTimeWidget : public Gtk::Box {
 public:
  DateTimeWidget(DateTimeRangeManager& manager, StartOrEnd which, TimeRangeEditorModel& editor,
                 bool treatMidnightAsUnset, std::shared_ptr<PreferenceStore> preferences, const Clock& clock);

  void timeChangeHandler(StartOrEnd which, TimeOfDay picked);
  void dateChangeHandler(StartOrEnd which, CalendarDate picked);
  // Shows the manager's current values.
  void refresh();

  TimePickerButton& timeButton() { return time_; }
  DatePickerButton& dateButton() { return date_; }

 private:
  DateTimeRangeManager& manager_;
  StartOrEnd which_;
  TimeRangeEditorModel& editor_;
  Gtk::Label label_;
  TimePickerButton time_;
  DatePickerButton date_;
};

class TimeRangeEditor : public Gtk::Box {
 public:
  TimeRangeEditor(DateTimeRangeManager& manager, TimeRangeEditorModel::RangeChanged onRangeChanged,
                  bool treatMidnightAsUnset, bool showOffsets, std::shared_ptr<PreferenceStore> preferences,
                  const Clock& clock = SystemClock::instance());

  // True when the range may be saved; otherwise the corrected range and the
  // reason are shown.
  bool validate() { return model_.validate(); }
  // Shows the manager's values after the owner changed them.
  void refresh();

  TimeRangeEditorModel& model() { return model_; }
  DateTimeWidget& startColumn() { return *start_; }
  DateTimeWidget& endColumn() { return *end_; }
  Gtk::Label& messageLine() { return message_; }
  Gtk::Label& offsetCaption(StartOrEnd which) { return which == StartOrEnd::start ? start_offset_ : end_offset_; }

 private:
  void refreshOffset(Gtk::Label& caption, StartOrEnd which, const std::optional<DateTime>& bound);

  DateTimeRangeManager& manager_;
  TimeRangeEditorModel model_;
  bool show_offsets_;
  std::unique_ptr<DateTimeWidget> start_;
  std::unique_ptr<DateTimeWidget> end_;
  Gtk::Box columns_{Gtk::ORIENTATION_HORIZONTAL, 12};
  Gtk::Box offsets_{Gtk::ORIENTATION_HORIZONTAL, 12};
  Gtk::Label start_offset_;
  Gtk::Label end_offset_;
  Gtk::Label message_;
};

}  // namespace qv
