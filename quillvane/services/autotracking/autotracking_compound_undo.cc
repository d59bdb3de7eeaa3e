#include "quillvane/services/autotracking/autotracking_compound_undo.h"

#include "quillvane/services/autotracking/autotracking_review_service.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {

bool autotrackingCompareReviewRelationships(const AutotrackingReviewRelationship&,
                                            const AutotrackingReviewRelationship&) {
  throw tracking::StateError("Not available yet.");
}
bool autotrackingSameReviewRelationships(std::vector<AutotrackingReviewRelationship>,
                                         std::vector<AutotrackingReviewRelationship>) {
  throw tracking::StateError("Not available yet.");
}
bool autotrackingSamePendingOutsideProducerEvidence(const AutotrackingStoredSuggestion&,
                                                    const AutotrackingStoredSuggestion&) {
  throw tracking::StateError("Not available yet.");
}

Task<void> AutotrackingReviewService::restoreCompositeEpoch(AutotrackingCompositeEpochReceipt) {
  throw tracking::StateError("Not available yet.");
  co_return;
}

Task<void> AutotrackingReviewService::restoreDeletedEpochs(std::vector<AutotrackingEpochDraft>) {
  throw tracking::StateError("Not available yet.");
  co_return;
}

Task<void> AutotrackingReviewService::restoreDismissedSuggestions(std::vector<std::string>) {
  throw tracking::StateError("Not available yet.");
  co_return;
}

}  // namespace qv::autotracking
