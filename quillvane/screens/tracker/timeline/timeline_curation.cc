#include "quillvane/screens/tracker/timeline/timeline_curation.h"

#include <chrono>

#include "base/text/unicode_case.h"

namespace qv {

using autotracking::QuillvaneAutotrackingActivityCurationOperation;

std::string timelineCurationDurationText(Duration duration) {
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(duration).count();
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(duration).count();
  if (hours == 0 && minutes == 0) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + "s";
  }
  if (hours == 0) return std::to_string(minutes) + "m";
  const auto remaining = minutes - hours * 60;
  if (remaining == 0) return std::to_string(hours) + "h";
  return std::to_string(hours) + "h " + std::to_string(remaining) + "m";
}

std::string timelineCurationOutcomeText(QuillvaneAutotrackingActivityCurationOperation operation, Duration duration,
                                        const std::optional<std::string>& destinationLabel) {
  const std::string amount = timelineCurationDurationText(duration);
  switch (operation) {
    case QuillvaneAutotrackingActivityCurationOperation::excludeEntirely:
      return amount + " excluded from review totals.";
    case QuillvaneAutotrackingActivityCurationOperation::countAsBreak:
      return amount + " counted as break.";
    case QuillvaneAutotrackingActivityCurationOperation::countTimeOnly:
      break;
  }
  return amount + " retained in " + destinationLabel.value_or("adjacent work") + ".";
}

std::string timelineAutomaticCurationUndoLabel(QuillvaneAutotrackingActivityCurationOperation operation) {
  return "Make " + toLowerUnicode(autotracking::labelOf(operation)) + " automatic";
}

}  // namespace qv
