// How a picked clock time or date lands in a bound of a range: the bound
// keeps its zone flag and, on a night whose wall-clock hour repeats, the
// occurrence (offset) it had. Results are at whole seconds.
#pragma once

#include <optional>

#include "quillvane/utils/date_time_text.h"
#include "quillvane/utils/time_utils.h"
#include "quillvane/widgets/time_range/date_time_range_manager.h"
#include "quillvane/widgets/time_range/start_or_end.h"

namespace qv {

// Sets the bound's hour and minute (second 0). Picking the bound's current
// hour and minute changes nothing. Returns the bound's value afterwards.
std::optional<DateTime> applyPickedTime(DateTimeRangeManager& manager, StartOrEnd which, TimeOfDay picked);
// Moves the bound to the picked day keeping its clock time; an open end
// becomes the very start of the picked day. Returns the bound's value.
std::optional<DateTime> applyPickedDate(DateTimeRangeManager& manager, StartOrEnd which, CalendarDate picked);

// `candidate`, moved to the offset of `reference` when that gives the same
// wall-clock time (the other occurrence of a repeated hour).
DateTime retainOccurrence(DateTime reference, DateTime candidate);
// `base` on `date` with its clock time kept; `base` itself on its own day.
DateTime datePickerValue(DateTime base, CalendarDate date);
// The instant at which `zoneOf`'s zone shows these fields.
DateTime withFields(DateTime zoneOf, int year, int month, int day, int hour, int minute, int second,
                    int microsecond);

}  // namespace qv
