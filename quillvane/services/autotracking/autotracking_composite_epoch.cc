#include "quillvane/services/autotracking/autotracking_composite_epoch.h"

#include "quillvane/services/autotracking/autotracking_review_service.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {

std::string autotrackingCompositeRecordKey(const std::string&) { throw tracking::StateError("Not available yet."); }
std::string autotrackingSecondFragmentKey(const std::string&, Instant) {
  throw tracking::StateError("Not available yet.");
}
AutotrackingEpochDraft autotrackingWithResolvedBilling(const AutotrackingEpochDraft&,
                                                       const AutotrackingResolvedBilling&) {
  throw tracking::StateError("Not available yet.");
}
AutotrackingStoredSuggestion autotrackingFragmentRecord(const AutotrackingStoredSuggestion&, Instant, Instant,
                                                        Instant, std::optional<Instant>, bool, std::optional<double>,
                                                        std::optional<std::string>) {
  throw tracking::StateError("Not available yet.");
}
void autotrackingReplaceWithOutsideFragments(AutotrackingStoredSuggestionMap&,
                                             const std::vector<AutotrackingCommittedSpan>&,
                                             const AutotrackingReviewSpan&, const AutotrackingEpochDraft&,
                                             const std::string&, const AutotrackingStoredSuggestion&) {
  throw tracking::StateError("Not available yet.");
}
AutotrackingStoredSuggestion autotrackingPendingCompositeDecision(const AutotrackingStoredSuggestion&) {
  throw tracking::StateError("Not available yet.");
}

Task<AutotrackingCompositeEpochReceipt> AutotrackingReviewService::createCompositeEpoch(Instant,
                                                                                        AutotrackingEpochDraft, bool,
                                                                                        AutotrackingDayWindow) {
  std::optional<AutotrackingCompositeEpochReceipt> none;
  throw tracking::StateError("Not available yet.");
  co_return std::move(*none);
}

}  // namespace qv::autotracking
