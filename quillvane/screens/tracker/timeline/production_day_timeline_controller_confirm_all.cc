// Confirming every suggestion of the day, and accepting one by id.
#include <algorithm>

#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"

namespace qv {

Task<void> ProductionDayTimelineController::confirmAllSuggested() { return runConfirmAllSuggested(shared_from_this()); }

Task<void> ProductionDayTimelineController::runConfirmAllSuggested(Self self) {
  if (self->mutationInFlight_ || self->presetChanging() || self->inspectorConflict_) co_return;
  std::vector<std::string> ids;
  for (const auto& span : self->loadedSpans_) {
    if (span.isSuggestion()) ids.push_back(span.id);
  }
  if (self->inspectorDraft_) {
    const auto drafted = std::find(ids.begin(), ids.end(), self->inspectorDraft_->sourceId);
    if (drafted != ids.end()) std::rotate(ids.begin(), drafted, drafted + 1);
  }
  for (const auto& id : ids) {
    // Only a failed acceptance ends the run: the reload after a good one
    // puts the review's own message where errors go, and a day whose
    // review carries a message would otherwise stop after the first.
    const bool accepted = co_await runAccept(self, id);
    if (self->disposed_ || !accepted) co_return;
  }
}

Task<void> ProductionDayTimelineController::accept(std::string suggestionId) {
  return [](Task<bool> accepting) -> Task<void> { co_await std::move(accepting); }(
      runAccept(shared_from_this(), std::move(suggestionId)));
}

Task<bool> ProductionDayTimelineController::runAccept(Self self, std::string suggestionId) {
  if (self->inspectorConflict_ && self->inspectorConflict_->previousIds.contains(suggestionId)) co_return false;
  const bool drafted = self->inspectorDraft_ && self->inspectorDraft_->sourceId == suggestionId &&
                       self->selectedIds_.size() == 1 && self->selectedIds_.front() == suggestionId;
  if (drafted) co_return co_await self->acceptSelectedSuggestion();
  co_return co_await self->acceptWithMapping(std::move(suggestionId));
}

}  // namespace qv
