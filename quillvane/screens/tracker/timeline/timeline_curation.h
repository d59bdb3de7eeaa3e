// The words the day timeline uses for hiding one activity of a suggestion:
// the curated duration as a short text, the outcome line after a curation
// and the undo labels of the curation edits.
#pragma once

#include <optional>
#include <string>

#include "base/time/instant.h"
#include "quillvane_autotracking/activity_curation.h"

namespace qv {

// Truncated to whole units: "45s" under a minute, "12m" under an hour, "2h"
// on the hour, else "1h 5m".
std::string timelineCurationDurationText(Duration duration);

// What the selection notice says once the curation was applied; a count-time
// curation names its destination, or "adjacent work" without one.
std::string timelineCurationOutcomeText(autotracking::QuillvaneAutotrackingActivityCurationOperation operation,
                                        Duration duration, const std::optional<std::string>& destinationLabel);

// "Make " + the operation's label in lower case + " automatic".
std::string timelineAutomaticCurationUndoLabel(autotracking::QuillvaneAutotrackingActivityCurationOperation operation);

}  // namespace qv
