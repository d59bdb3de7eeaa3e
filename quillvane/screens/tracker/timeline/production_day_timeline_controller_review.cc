#include "quillvane/screens/tracker/timeline/production_day_timeline_controller_review.h"

namespace qv::timeline_review {

namespace {

using autotracking::AutotrackingEpochDraft;

Task<void> deleteEpoch(Service service, std::string epochId) { return service->deleteEpoch(std::move(epochId)); }

Task<void> createManualEpoch(Service service, AutotrackingEpochDraft draft) {
  return service->createManualEpoch(std::move(draft));
}

}  // namespace

Task<void> setDismissed(Service service, std::string suggestionId, bool dismissed) {
  return service->setDismissed(std::move(suggestionId), dismissed);
}

Task<void> dismissAll(Service service, std::vector<std::string> suggestionIds) {
  std::function<Task<void>(const std::string&)> dismiss = [service](const std::string& id) {
    return setDismissed(service, id, true);
  };
  std::function<Task<void>(const std::string&)> restore = [service](const std::string& id) {
    return setDismissed(service, id, false);
  };
  return runAllOrRollBack(std::move(suggestionIds), std::move(dismiss), std::move(restore), true);
}

Task<void> deleteAll(Service service, std::vector<AutotrackingEpochDraft> drafts) {
  std::function<Task<void>(const AutotrackingEpochDraft&)> remove = [service](const AutotrackingEpochDraft& draft) {
    return deleteEpoch(service, draft.epochId);
  };
  std::function<Task<void>(const AutotrackingEpochDraft&)> recreate = [service](const AutotrackingEpochDraft& draft) {
    return createManualEpoch(service, draft);
  };
  return runAllOrRollBack(std::move(drafts), std::move(remove), std::move(recreate), false);
}

Task<void> restoreDismissedSuggestions(Service service, std::vector<std::string> suggestionIds) {
  return service->restoreDismissedSuggestions(std::move(suggestionIds));
}

Task<void> restoreDeletedEpochs(Service service, std::vector<AutotrackingEpochDraft> drafts) {
  return service->restoreDeletedEpochs(std::move(drafts));
}

Task<std::function<Task<void>()>> createCompositeEpoch(Service service, Instant asOf, AutotrackingEpochDraft draft,
                                                       bool reviewRequired, autotracking::AutotrackingDayWindow window) {
  autotracking::AutotrackingCompositeEpochReceipt receipt =
      co_await service->createCompositeEpoch(asOf, std::move(draft), reviewRequired, window);
  co_return std::function<Task<void>()>([service, receipt]() { return service->restoreCompositeEpoch(receipt); });
}

}  // namespace qv::timeline_review
