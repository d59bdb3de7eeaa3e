// The records of the facade's reversible review edits: boundary splits and
// merges hand back a receipt tied to the corrections database they changed,
// activity curations a receipt of what the curated time became. Immutable.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/time/instant.h"
#include "tracking_storage/correction_store.h"

namespace qv::autotracking {

enum class QuillvaneAutotrackingBoundaryCorrection { split, merge };

// "QuillvaneAutotrackingBoundaryCorrection.<name>".
std::string toString(QuillvaneAutotrackingBoundaryCorrection kind);

// What one boundary change replaced, and the corrections database it
// replaced it in: restoring it elsewhere is refused.
class QuillvaneAutotrackingBoundaryReceipt {
 public:
  QuillvaneAutotrackingBoundaryReceipt(tracking::BoundaryCorrectionReceipt correctionReceipt,
                                       std::string correctionDatabasePath)
      : correction_receipt_(std::move(correctionReceipt)),
        correction_database_path_(std::move(correctionDatabasePath)) {}

  const tracking::BoundaryCorrectionReceipt& correctionReceipt() const { return correction_receipt_; }
  // Absolute, as it was at the time of the write.
  const std::string& correctionDatabasePath() const { return correction_database_path_; }

 private:
  tracking::BoundaryCorrectionReceipt correction_receipt_;
  std::string correction_database_path_;
};

// One pending suggestion of a run to merge, as the review shows it.
struct QuillvaneAutotrackingMergeSuggestion {
  std::string sessionId;
  Instant startAt{};
  Instant endAt{};

  bool operator==(const QuillvaneAutotrackingMergeSuggestion&) const = default;
};

struct QuillvaneAutotrackingActivityCurationReceipt {
  Duration duration{};  // of the curated selection
  // Only when the time went to another activity: its app label when its
  // title is hidden, else its title.
  std::optional<std::string> destinationLabel{};

  bool operator==(const QuillvaneAutotrackingActivityCurationReceipt&) const = default;
};

// "Keep its time as work" found no place it can safely go.
class QuillvaneAutotrackingActivityCurationUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kNotCorrectableBoundaryMessage[] = "The selected boundary is not a correctable session boundary.";
inline constexpr char kReviewSessionNotFoundMessage[] = "Review session not found. Refresh and try again.";
inline constexpr char kActiveProfileChangedMessage[] = "The active profile changed.";
inline constexpr char kStaleActivityMessage[] = "The selected activity is stale. Refresh and try again.";
inline constexpr char kNeedsAdjacentWorkMessage[] =
    "\u201cKeep its time as work\u201d needs adjacent work with no gap or boundary.";
inline constexpr char kCannotReconcileMessage[] = "That activity cannot be reconciled safely.";
inline constexpr char kSelectTwoSuggestionsMessage[] = "Select at least two suggestions.";
inline constexpr char kChronologicalRunMessage[] = "Select a chronological, non-overlapping suggestion run.";
inline constexpr char kStaleSuggestionMessage[] = "The suggestion is stale. Refresh and try again.";
inline constexpr char kRunChangedMessage[] = "The selected suggestion run changed. Refresh and try again.";
inline constexpr char kMergeFailedMessage[] = "The selected suggestions could not be merged.";
inline constexpr char kEvidenceOfOtherSessionMessage[] = "Review evidence does not belong to this session.";
inline constexpr char kEvidenceNotFoundMessage[] = "Review evidence not found. Refresh and try again.";

}  // namespace qv::autotracking
