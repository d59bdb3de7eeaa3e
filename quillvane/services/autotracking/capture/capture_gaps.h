// The periods when capture that the user had switched on did not run, kept
// in "capture-gaps.json" of the storage root: a JSON array, oldest first, of
// {"startedAt", "endedAt" (left out while open), "reason"}. The whole list is
// written at once and atomically, so a crash mid-write leaves the previous
// list; a reader that meets one bad entry gives no gaps at all.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/instant.h"
#include "quillvane/services/autotracking/capture/ui_state.h"

namespace qv::autotracking {

std::string_view nameOf(AutotrackingCaptureGapReason reason);
// Nothing for a name that is none of the values.
std::optional<AutotrackingCaptureGapReason> captureGapReasonNamed(std::string_view name);

// The gaps in file order; none for a missing file and for any unreadable,
// malformed or unknown content.
std::vector<AutotrackingCaptureGap> readCaptureGaps(const std::filesystem::path& file);
// The JSON text of the list: instants in UTC with three fraction digits, six
// when the microseconds are not zero.
std::string encodeCaptureGaps(const std::vector<AutotrackingCaptureGap>& gaps);
// Replaces the file with the whole list, creating its directory when
// missing; FileError when it cannot.
void writeCaptureGaps(const std::filesystem::path& file, const std::vector<AutotrackingCaptureGap>& gaps);

}  // namespace qv::autotracking
