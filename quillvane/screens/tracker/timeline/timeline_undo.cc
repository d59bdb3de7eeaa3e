// The mutation gate and undo list of ProductionDayTimelineController, with
// dismissal and deletion of the selection.
#include "quillvane/screens/tracker/timeline/timeline_undo.h"

#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"
#include "quillvane/screens/tracker/timeline/timeline_mutation_error.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller_review.h"

namespace qv {

using autotracking::AutotrackingEpochDraft;

// --- The gate

Task<std::optional<std::int64_t>> ProductionDayTimelineController::mutate(std::function<Task<void>()> operation,
                                                                          std::function<Task<void>()> beforeComplete) {
  return runMutate(shared_from_this(), std::move(operation), std::move(beforeComplete));
}

Task<std::optional<std::int64_t>> ProductionDayTimelineController::runMutate(Self self,
                                                                             std::function<Task<void>()> operation,
                                                                             std::function<Task<void>()> beforeComplete) {
  if (self->disposed_ || self->mutationInFlight_ || self->presetChanging()) co_return std::nullopt;
  const std::int64_t generation = self->undoGeneration_;
  self->mutationInFlight_ = true;
  self->message_.reset();
  self->notifyListeners();

  std::exception_ptr failure;
  try {
    Task<void> owned = EpochsBloc::runTimelineOwnedMutation(operation());
    co_await std::move(owned);
    if (beforeComplete) {
      Task<void> completing = EpochsBloc::runTimelineOwnedMutation(beforeComplete());
      co_await std::move(completing);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    self->mutationInFlight_ = false;
    self->notifyUnlessDisposed();
    co_return generation;
  }
  try {
    self->logFailure(failure);
    self->message_ = timelineSafeMessage(failure);
  } catch (...) {
    self->mutationInFlight_ = false;
    self->notifyUnlessDisposed();
    throw;
  }
  self->mutationInFlight_ = false;
  self->notifyUnlessDisposed();
  co_return std::nullopt;
}

// --- The undo list

std::optional<TimelineUndoCallback> ProductionDayTimelineController::registerUndo(
    std::string label, TimelineUndoOperation operation, std::int64_t generation,
    std::map<std::string, std::string> restoredSelection) {
  if (disposed_ || generation != undoGeneration_) return std::nullopt;
  const std::int64_t serial = ++undoSerial_;
  const bool full = undoActions_.size() > kTimelineUndoLimit - 1;
  undoActions_.push_back(ProductionTimelineUndoAction{serial, generation, std::move(label), selectedDay_,
                                                      std::move(operation), std::move(restoredSelection)});
  if (full) undoActions_.erase(undoActions_.begin());
  notifyUnlessDisposed();
  std::weak_ptr<ProductionDayTimelineController> weak = weak_from_this();
  return TimelineUndoCallback([weak, serial]() -> Task<void> {
    auto self = weak.lock();
    if (!self) return []() -> Task<void> { co_return; }();
    return runUndo(std::move(self), serial);
  });
}

bool ProductionDayTimelineController::canUndo() const {
  return !undoActions_.empty() && !mutationInFlight_ && !presetChanging();
}

std::optional<std::string> ProductionDayTimelineController::latestUndoLabel() const {
  if (undoActions_.empty()) return std::nullopt;
  return undoActions_.back().label;
}

std::optional<TimelineUndoCallback> ProductionDayTimelineController::latestUndoOperation() {
  if (undoActions_.empty()) return std::nullopt;
  std::weak_ptr<ProductionDayTimelineController> weak = weak_from_this();
  const std::int64_t serial = undoActions_.back().serial;
  return TimelineUndoCallback([weak, serial]() -> Task<void> {
    auto self = weak.lock();
    if (!self) return []() -> Task<void> { co_return; }();
    return runUndo(std::move(self), serial);
  });
}

Task<void> ProductionDayTimelineController::undoLatest() {
  if (undoActions_.empty()) return []() -> Task<void> { co_return; }();
  return runUndo(shared_from_this(), undoActions_.back().serial);
}

Task<void> ProductionDayTimelineController::runUndo(Self self, std::int64_t serial) {
  if (self->disposed_ || self->undoActions_.empty()) co_return;
  const ProductionTimelineUndoAction action = self->undoActions_.back();
  if (action.serial != serial || self->mutationInFlight_ || self->presetChanging()) co_return;

  std::weak_ptr<ProductionDayTimelineController> weak = self;
  std::function<bool()> stillNewest = [weak, action]() {
    auto current = weak.lock();
    return current && !current->disposed_ && action.generation == current->undoGeneration_ &&
           !current->undoActions_.empty() && current->undoActions_.back().serial == action.serial;
  };
  std::shared_ptr<autotracking::AutotrackingReviewService> service = self->reviewService_;
  TimelineUndoOperation reverse = action.operation;
  std::function<Task<void>()> guarded = [service, reverse, stillNewest]() -> Task<void> {
    std::function<Task<void>()> body = reverse;
    return service->runGuardedOperation<void>(std::move(body), stillNewest);
  };
  const std::optional<std::int64_t> generation = co_await self->mutate(std::move(guarded));
  if (generation) {
    if (self->disposed_) co_return;
    if (!self->undoActions_.empty() && self->undoActions_.back().serial == action.serial) self->undoActions_.pop_back();
    ProductionTimelineLoadOptions options;
    options.restoredUndoSelection = action.restoredSelection;
    co_await self->load(std::move(options));
    if (self->onPeriodDataChanged_) {
      std::function<Task<void>(CalendarDate)> refresh = self->onPeriodDataChanged_;
      co_await refresh(action.day);
    }
  }
  self->notifyUnlessDisposed();
}

void ProductionDayTimelineController::restoreUndoInspectorSelection(
    const std::map<std::string, std::string>& restoredSelection, const std::vector<ProductionTimelineSpan>& spans) {
  if (selectedIds_.size() != 1) return;
  const auto mapped = restoredSelection.find(selectedIds_.front());
  if (mapped == restoredSelection.end() || inspectorConflict_ ||
      (inspectorDraft_ && !inspectorDraft_->dirtyFields.empty()) || boundaryAdjustment_ || splitMode_) {
    return;
  }
  inspectorDraft_.reset();
  ++inspectorRevision_;
  const bool shown =
      std::any_of(spans.begin(), spans.end(), [&mapped](const auto& span) { return span.id == mapped->second; });
  if (shown) {
    selectedIds_ = {mapped->second};
    selectionAnchorId_ = mapped->second;
    resetSplitAndNotice();
  } else {
    selectedIds_.clear();
    selectionAnchorId_.reset();
  }
}

// --- Dismissal and deletion

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::dismiss(std::string suggestionId) {
  return runDismiss(shared_from_this(), std::move(suggestionId));
}

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::runDismiss(Self self, std::string suggestionId) {
  std::shared_ptr<autotracking::AutotrackingReviewService> service = self->reviewService_;
  std::function<Task<void>()> operation = [service, suggestionId]() {
    return timeline_review::setDismissed(service, suggestionId, true);
  };
  const std::optional<std::int64_t> generation = co_await self->mutate(std::move(operation));
  if (!generation) co_return std::nullopt;
  ProductionTimelineLoadOptions options;
  options.reconcileLocalMutation = true;
  co_await self->load(std::move(options));
  TimelineUndoOperation undo = [service, suggestionId]() {
    return timeline_review::setDismissed(service, suggestionId, false);
  };
  co_return self->registerUndo("Dismiss suggestion", std::move(undo), *generation);
}

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::deleteSelected() {
  return runDeleteSelected(shared_from_this());
}

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::runDeleteSelected(Self self) {
  const std::vector<ProductionTimelineSpan> selected = self->selectedSpans();
  if (selected.empty() || self->mutationInFlight_ || self->presetChanging()) co_return std::nullopt;
  const bool suggestions = selected.front().isSuggestion();
  for (const auto& span : selected) {
    if (span.isSuggestion() == suggestions) continue;
    self->selectionNotice_ = "Suggestions and authoritative Epochs cannot be deleted together.";
    self->notifyUnlessDisposed();
    co_return std::nullopt;
  }
  std::vector<std::string> ids;
  std::vector<AutotrackingEpochDraft> drafts;
  for (const auto& span : selected) {
    ids.push_back(span.id);
    drafts.push_back(ProductionDayTimelineController::epochDraftFor(span));
  }
  std::shared_ptr<autotracking::AutotrackingReviewService> service = self->reviewService_;
  std::function<Task<void>()> operation = [service, ids, drafts, suggestions]() {
    return suggestions ? timeline_review::dismissAll(service, ids) : timeline_review::deleteAll(service, drafts);
  };
  const std::optional<std::int64_t> generation = co_await self->mutate(std::move(operation));
  if (!generation) co_return std::nullopt;
  self->clearSelection();
  ProductionTimelineLoadOptions options;
  options.reconcileLocalMutation = true;
  co_await self->load(std::move(options));
  const std::string count = std::to_string(selected.size());
  TimelineUndoOperation undo = [service, ids, drafts, suggestions]() {
    return suggestions ? timeline_review::restoreDismissedSuggestions(service, ids)
                       : timeline_review::restoreDeletedEpochs(service, drafts);
  };
  co_return self->registerUndo(suggestions ? "Dismiss " + count + " suggestions" : "Delete " + count + " Epochs",
                               std::move(undo), *generation);
}

}  // namespace qv
