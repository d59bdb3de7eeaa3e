// Private to the review service's own sources: the bodies of dismissal,
// deletion and the undo operations, with the service's state at hand.
#pragma once

#include <string>
#include <vector>

#include "quillvane/services/autotracking/review/review_service.h"

namespace qv::autotracking {

class AutotrackingCompoundUndoOperations {
 public:
  // --- Dismissal and deletion (dismissal.cc).
  static void setDismissed(AutotrackingReviewService& s, const std::string& suggestionId, bool dismissed);
  static Task<void> deleteEpoch(AutotrackingReviewService& s, std::string epochId);
  static Task<void> createManualEpoch(AutotrackingReviewService& s, AutotrackingEpochDraft draft);
  static Task<void> restoreDeletedEpochs(AutotrackingReviewService& s, std::vector<AutotrackingEpochDraft> drafts);
  static Task<void> restoreDismissedSuggestions(AutotrackingReviewService& s, std::vector<std::string> ids);

  // --- Undo of a composite Epoch or an acceptance (compound_undo.cc).
  static Task<void> restoreCompositeEpoch(AutotrackingReviewService& s, AutotrackingCompositeEpochReceipt receipt);
  static Task<bool> isCompletedCompositeUndo(AutotrackingReviewService& s,
                                             const AutotrackingCompositeEpochReceipt& receipt);

 private:
  static AutotrackingEpochDraft verifyUnchangedReviewSide(AutotrackingReviewService& s,
                                                          const AutotrackingCompositeEpochReceipt& receipt);
  static void restoreReviewSide(AutotrackingReviewService& s, const AutotrackingCompositeEpochReceipt& receipt);
};

}  // namespace qv::autotracking
