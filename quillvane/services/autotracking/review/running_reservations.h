// How a running Epoch reserves the captured activity it was accepted from
// (or that automated control owns): the activity that continues it, the
// instant where that activity materially ends, and the guard that a closure
// never cuts into a source interval already saved. Pure functions; the
// service's reservations apply them.
#pragma once

#include <optional>
#include <vector>

#include "base/time/instant.h"
#include "quillvane/services/autotracking/review/review_documents.h"
#include "quillvane/services/autotracking/review/sanitized_suggestion.h"

namespace qv::autotracking {

// The suggestions starting before asOf and ending after since; with a
// record that has captured coverage, only those continuing a source event
// that reaches the record's source end. Sorted by start, then id.
std::vector<AutotrackingSanitizedSuggestion> autotrackingAutomatedContinuation(
    const std::vector<AutotrackingSanitizedSuggestion>& suggestions, Instant asOf, Instant since,
    const AutotrackingStoredSuggestion* record);

// The end of an ended first suggestion, else the first contiguous start
// after it; never the end of an open-window cap.
std::optional<Instant> autotrackingMaterialActivityBoundary(
    const std::vector<AutotrackingSanitizedSuggestion>& continuation, Instant windowEnd);

// Ends at the window end and is flagged "open_session": capture is cut
// there, the activity has not ended.
bool autotrackingIsOpenWindowCap(const AutotrackingSanitizedSuggestion& suggestion, Instant windowEnd);

// StateError "Captured closure precedes the saved source interval. ..."
// when the boundary lies before the frozen source end.
void autotrackingRequireFrozenSourcePrefix(const std::optional<Instant>& frozenSourceEnd,
                                           const std::optional<Instant>& boundary);

// The accepted record following its Epoch's running state: an ended Epoch
// clips the source end, captured coverage and decision coverage to its end.
AutotrackingStoredSuggestion autotrackingRecordFollowingEpoch(const AutotrackingStoredSuggestion& record,
                                                              const std::optional<Instant>& epochEnd);

inline constexpr const char* kFrozenPrefixMessage =
    "Captured closure precedes the saved source interval. Refresh and resolve the conflict.";
inline constexpr const char* kRunningOverlapMessage = "Running acceptance overlaps current authoritative time.";
inline constexpr const char* kInvalidBoundaryMessage = "The automated activity boundary is invalid.";
inline constexpr const char* kTwoActiveEpochsMessage = "A profile cannot have more than one active Epoch.";
inline constexpr const char* kAmbiguousAcceptanceMessage = "The active Epoch has ambiguous acceptance state.";

}  // namespace qv::autotracking
