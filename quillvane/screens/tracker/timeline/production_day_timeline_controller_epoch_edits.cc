// Saving the inspector's values for one span, and deleting one Epoch; each
// one undoable step.
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"

namespace qv {

using autotracking::AutotrackingDayWindow;

using autotracking::AutotrackingEpochDraft;
using autotracking::AutotrackingEpochStructureReceipt;
using autotracking::AutotrackingEpochSubsumptionReceipt;

namespace {

constexpr Duration kMinimumEpoch = std::chrono::seconds(300);

}  // namespace

bool ProductionDayTimelineController::refuseEdit(std::string message) {
  message_ = std::move(message);
  notifyUnlessDisposed();
  return false;
}

Task<bool> ProductionDayTimelineController::editSelected(ProductionTimelineEntryEdit edit) {
  return runEditSelected(shared_from_this(), std::move(edit));
}

Task<bool> ProductionDayTimelineController::runEditSelected(Self self, ProductionTimelineEntryEdit edit) {
  if (self->inspectorConflict_) co_return false;
  const std::optional<ProductionTimelineSpan> found = self->visibleSpan(edit.id);
  if (!found) co_return false;
  const ProductionTimelineSpan span = *found;
  const Instant start = edit.timeChanged ? edit.start : span.start;
  const Instant end = edit.timeChanged ? edit.end : span.end;
  const AutotrackingDayWindow day = self->window();
  if (!(start < end)) co_return self->refuseEdit("The selected time must have a positive duration.");
  if (span.isEpoch() && end - start < kMinimumEpoch) {
    co_return self->refuseEdit("The selected time must be at least 5 minutes.");
  }
  if (start < day.start() || end > day.end()) {
    co_return self->refuseEdit("The selected time must remain inside the selected day.");
  }
  const std::string title = timelineTrim(edit.title);
  if (title.empty()) co_return self->refuseEdit("An entry requires a title.");
  std::optional<std::string> project;
  if (edit.project) project = timelineTrim(*edit.project);

  const std::vector<ProductionTimelineSpan> candidates =
      self->subsumptionCandidates(end > span.end, start < span.start, end, start, span);
  if (span.isSuggestion()) {
    co_return co_await self->acceptSelected(span.id, start, end, edit.title, edit.body, project, edit.workspaceId,
                                            edit.isBillable);
  }
  const bool timesChanged = start != span.start || end != span.end;
  if (span.isRunning && timesChanged) {
    co_return self->refuseEdit("Stop the running entry before changing its time range.");
  }

  const AutotrackingEpochDraft before = epochDraftFor(span);
  AutotrackingEpochDraft after = before;
  after.start = start;
  after.end = end;
  after.title = title;
  after.body = edit.body;
  after.workspaceId = edit.workspaceId;
  after.isBillable = edit.isBillable;
  // Nothing to write: an empty write would still push a real action out of
  // the undo history.
  if (!timesChanged && candidates.empty() && after.title == span.title && after.body == span.body &&
      after.workspaceId == span.workspaceId && after.isBillable == span.isBillable) {
    co_return true;
  }

  std::vector<autotracking::AutotrackingEpochNudge> nudges;
  if (!span.isRunning) {
    auto validated = self->validatedEpochNudges(span, end, start, true);
    if (!validated) co_return false;
    nudges = std::move(*validated);
  }
  auto [results, sources] = self->epochStructureForNudges(nudges, after);
  const bool mappingOnly = edit.baseline && !timesChanged && candidates.empty() && nudges.size() == 1;
  const Instant asOf = self->operationAsOf();
  auto service = self->reviewService_;
  auto structure = std::make_shared<std::optional<AutotrackingEpochStructureReceipt>>();
  auto subsumption = std::make_shared<std::optional<AutotrackingEpochSubsumptionReceipt>>();
  std::function<Task<void>()> operation;
  if (span.isRunning || mappingOnly) {
    operation = [service, after, baseline = edit.baseline, expected = edit.expectedBody]() {
      return service->updateEpochMapping(after, baseline, expected);
    };
  } else if (candidates.empty() && nudges.size() == 1) {
    operation = [service, results, asOf, sources, day, structure]() -> Task<void> {
      structure->emplace(co_await service->replaceEpochStructure(results, asOf, sources, day));
    };
  } else {
    std::vector<std::string> absorbed;
    for (const auto& candidate : candidates) absorbed.push_back(candidate.id);
    operation = [service, absorbed, results, asOf, sources, day, subsumption]() -> Task<void> {
      subsumption->emplace(co_await service->subsumeSuggestionsIntoEpoch(absorbed, results, asOf, sources, day));
    };
  }
  const std::optional<std::int64_t> generation = co_await self->mutate(std::move(operation));
  if (!generation) co_return false;

  self->clearBoundaryPreview(false);
  ProductionTimelineLoadOptions options;
  options.reconcileLocalMutation = true;
  co_await self->load(std::move(options));
  self->selectSingle(span.id);
  std::optional<epochs::EpochWriteBaseline> newBaseline;
  if (auto reloaded = self->visibleSpan(span.id)) newBaseline = reloaded->baseline;

  TimelineUndoOperation undo;
  if (*subsumption) {
    undo = [service, receipt = **subsumption]() { return service->restoreEpochSubsumption(receipt); };
  } else if (*structure) {
    undo = [service, receipt = **structure]() { return service->restoreEpochStructure(receipt); };
  } else {
    undo = [service, before, newBaseline, mappingOnly, body = after.body]() -> Task<void> {
      if (mappingOnly && !newBaseline) throw std::runtime_error("The saved entry could not be read for Undo.");
      co_await service->updateEpochMapping(before, newBaseline, body);
    };
  }
  self->registerUndo("Edit Epoch", std::move(undo), *generation);
  co_return true;
}

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::deleteEpoch(std::string epochId) {
  return runDeleteEpoch(shared_from_this(), std::move(epochId));
}

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::runDeleteEpoch(Self self,
                                                                                        std::string epochId) {
  const std::optional<ProductionTimelineSpan> span = self->visibleSpan(epochId);
  if (!span || span->isSuggestion()) co_return std::nullopt;
  const AutotrackingEpochDraft draft = epochDraftFor(*span);
  auto service = self->reviewService_;
  std::function<Task<void>()> operation = [service, epochId]() { return service->deleteEpoch(epochId); };
  const std::optional<std::int64_t> generation = co_await self->mutate(std::move(operation));
  if (!generation) co_return std::nullopt;
  ProductionTimelineLoadOptions options;
  options.reconcileLocalMutation = true;
  co_await self->load(std::move(options));
  TimelineUndoOperation undo = [service, draft]() { return service->createManualEpoch(draft); };
  co_return self->registerUndo("Delete Epoch", std::move(undo), *generation);
}

}  // namespace qv
