// The review-service calls the timeline's changes are made of, with the
// step-by-step rollback of a deletion of several items.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/services/autotracking/autotracking_epoch_gateway.h"
#include "quillvane/services/autotracking/autotracking_review_service.h"

namespace qv::timeline_review {

using Service = std::shared_ptr<autotracking::AutotrackingReviewService>;

Task<void> setDismissed(Service service, std::string suggestionId, bool dismissed);
// Each in order; when one fails, every one already dismissed is restored
// (newest first) and then the first failure is raised. A failed restore
// does not stop the others.
Task<void> dismissAll(Service service, std::vector<std::string> suggestionIds);
// As dismissAll for Epochs: each deleted Epoch is created again from its
// draft, in selection order.
Task<void> deleteAll(Service service, std::vector<autotracking::AutotrackingEpochDraft> drafts);
Task<void> restoreDismissedSuggestions(Service service, std::vector<std::string> suggestionIds);
Task<void> restoreDeletedEpochs(Service service, std::vector<autotracking::AutotrackingEpochDraft> drafts);
// Creates the Epoch over the suggestions it covers (when the review is
// required); answers what restores the day as it was.
Task<std::function<Task<void>()>> createCompositeEpoch(Service service, Instant asOf,
                                                       autotracking::AutotrackingEpochDraft draft, bool reviewRequired,
                                                       autotracking::AutotrackingDayWindow window);

}  // namespace qv::timeline_review
