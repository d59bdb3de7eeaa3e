#include "quillvane/services/autotracking/autotracking_review_service.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {

Task<void> AutotrackingReviewService::setDismissed(std::string, bool) {
  throw tracking::StateError("Not available yet.");
  co_return;
}

Task<void> AutotrackingReviewService::deleteEpoch(std::string) {
  throw tracking::StateError("Not available yet.");
  co_return;
}

Task<void> AutotrackingReviewService::createManualEpoch(AutotrackingEpochDraft) {
  throw tracking::StateError("Not available yet.");
  co_return;
}

}  // namespace qv::autotracking
