#include "quillvane/services/autotracking/autotracking_acceptance.h"

#include "base/ids/uuid.h"
#include "quillvane/services/autotracking/autotracking_review_service.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {

std::string autotrackingAcceptedEpochId(const std::string& profileId, const std::string& suggestionId) {
  return uuidV5(Uuid::namespaceUrl().toString(), "quillvane:autotracking-acceptance:" + profileId + ":" + suggestionId);
}

Task<AutotrackingAcceptanceOutcome> AutotrackingReviewService::acceptWithUndo(
    std::string, std::vector<std::string>, std::function<void(const AutotrackingCompositeEpochReceipt&)>,
    std::optional<AutotrackingPendingMapping>) {
  throw tracking::StateError("Not available yet.");
  co_return AutotrackingAcceptanceOutcome{};
}

Task<AutotrackingAcceptanceOutcome> AutotrackingReviewService::acceptSuggestion(
    std::string, std::vector<std::string>, std::optional<AutotrackingPendingMapping>) {
  throw tracking::StateError("Not available yet.");
  co_return AutotrackingAcceptanceOutcome{};
}

}  // namespace qv::autotracking
