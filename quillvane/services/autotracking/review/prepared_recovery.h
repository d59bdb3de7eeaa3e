// Where an acceptance left prepared may be finished: inside the loaded
// window and not ending after the as-of instant. A summary period narrows
// to the UTC day of the record's source start, the day the acceptance was
// made in. Pure.
#pragma once

#include <exception>
#include <optional>

#include "base/time/instant.h"
#include "quillvane/services/autotracking/review/day_load.h"
#include "quillvane/services/autotracking/review/review_documents.h"
#include "quillvane/services/autotracking/review/review_windows.h"

namespace qv::autotracking {

std::optional<AutotrackingDayWindow> autotrackingPreparedRecoveryWindow(
    const AutotrackingStoredSuggestion& record, const std::optional<AutotrackingRecoveryWindow>& window, Instant asOf);

// Whether a failed recovery leaves only this acceptance prepared (its
// message kept for the ready state) rather than failing a load or summary:
// a blocked encrypted write, or a conflict between the prepared acceptance
// and the time committed or captured since.
bool autotrackingIsAcceptanceLocalRecoveryFailure(const std::exception_ptr& failure);

inline constexpr const char* kPreparedOverlapMessage = "Prepared acceptance overlaps current authoritative time.";

}  // namespace qv::autotracking
