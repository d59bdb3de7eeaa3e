#include "quillvane/screens/tracker/timeline/production_day_timeline_controller_review.h"

#include <exception>
#include <functional>

#include "tracking_contracts/errors.h"

namespace qv::timeline_review {

namespace {

using autotracking::AutotrackingEpochDraft;

[[noreturn]] void unavailable() { throw tracking::StateError("Not available yet."); }

Task<void> deleteEpoch(Service, std::string) {
  unavailable();
  co_return;
}

Task<void> createManualEpoch(Service, AutotrackingEpochDraft) {
  unavailable();
  co_return;
}

// Runs every step; a failed one leaves the first failure to report.
template <class Item>
Task<void> rollBack(const std::vector<Item>& handled, std::function<Task<void>(const Item&)> step) {
  for (const Item& item : handled) {
    try {
      Task<void> undoing = step(item);
      co_await std::move(undoing);
    } catch (...) {
      // Keep restoring the rest: each one left out stays lost.
    }
  }
}

}  // namespace

Task<void> setDismissed(Service, std::string, bool) {
  unavailable();
  co_return;
}

Task<void> dismissAll(Service service, std::vector<std::string> suggestionIds) {
  std::vector<std::string> handled;
  std::exception_ptr failure;
  for (const auto& id : suggestionIds) {
    try {
      Task<void> dismissing = setDismissed(service, id, true);
      co_await std::move(dismissing);
      handled.push_back(id);
    } catch (...) {
      failure = std::current_exception();
      break;
    }
  }
  if (!failure) co_return;
  std::vector<std::string> newestFirst(handled.rbegin(), handled.rend());
  std::function<Task<void>(const std::string&)> restore = [service](const std::string& id) {
    return setDismissed(service, id, false);
  };
  co_await rollBack(newestFirst, restore);
  std::rethrow_exception(failure);
}

Task<void> deleteAll(Service service, std::vector<AutotrackingEpochDraft> drafts) {
  std::vector<AutotrackingEpochDraft> handled;
  std::exception_ptr failure;
  for (const auto& draft : drafts) {
    try {
      Task<void> deleting = deleteEpoch(service, draft.epochId);
      co_await std::move(deleting);
      handled.push_back(draft);
    } catch (...) {
      failure = std::current_exception();
      break;
    }
  }
  if (!failure) co_return;
  std::function<Task<void>(const AutotrackingEpochDraft&)> recreate = [service](const AutotrackingEpochDraft& draft) {
    return createManualEpoch(service, draft);
  };
  co_await rollBack(handled, recreate);
  std::rethrow_exception(failure);
}

Task<void> restoreDismissedSuggestions(Service, std::vector<std::string>) {
  unavailable();
  co_return;
}

Task<void> restoreDeletedEpochs(Service, std::vector<AutotrackingEpochDraft>) {
  unavailable();
  co_return;
}

Task<std::function<Task<void>()>> createCompositeEpoch(Service, Instant, AutotrackingEpochDraft, bool,
                                                       autotracking::AutotrackingDayWindow) {
  unavailable();
  co_return std::function<Task<void>()>{};
}

}  // namespace qv::timeline_review
