// The review-service calls the timeline's changes are made of, with the
// step-by-step rollback of a deletion of several items.
#pragma once

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/services/autotracking/review/epoch_gateway.h"
#include "quillvane/services/autotracking/review/review_service.h"

namespace qv::timeline_review {

// Runs step on each item in order. When one fails, undo runs on every item
// already handled (newest first when asked, else in order), and then the
// first failure is raised. A failed undo does not stop the others: each
// one left out would stay lost.
template <class Item>
Task<void> runAllOrRollBack(std::vector<Item> items, std::function<Task<void>(const Item&)> step,
                            std::function<Task<void>(const Item&)> undo, bool newestFirst) {
  std::vector<Item> handled;
  std::exception_ptr failure;
  for (const Item& item : items) {
    try {
      Task<void> doing = step(item);
      co_await std::move(doing);
      handled.push_back(item);
    } catch (...) {
      failure = std::current_exception();
      break;
    }
  }
  if (!failure) co_return;
  if (newestFirst) std::reverse(handled.begin(), handled.end());
  for (const Item& item : handled) {
    try {
      Task<void> undoing = undo(item);
      co_await std::move(undoing);
    } catch (...) {
      // The first failure is the one reported.
    }
  }
  std::rethrow_exception(failure);
}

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
