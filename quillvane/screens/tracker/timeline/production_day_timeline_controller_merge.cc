// Merging a contiguous selected run, and the guidance text shown while
// several spans are selected.
#include "quillvane/screens/tracker/timeline/desktop_shortcut_catalog.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"

namespace qv {

using autotracking::AutotrackingDayWindow;

using autotracking::AutotrackingEpochDraft;
using autotracking::AutotrackingEpochStructureReceipt;

namespace {

bool overlapsNext(const ProductionTimelineSpan& earlier, const ProductionTimelineSpan& later) {
  return later.sourceStart() < earlier.sourceEnd() || later.start < earlier.end;
}

}  // namespace

// Read on every build of the inspector and the strip: a kept answer is found
// by comparing revisions only.
const std::optional<ProductionTimelineMergePlan>& ProductionDayTimelineController::mergePlan() const {
  const bool conflictOpen = inspectorConflict_.has_value();
  if (mergePlanCache_ && mergePlanCache_->revision == spansRevision_ &&
      mergePlanCache_->selectionRevision == selectedIds_.revision() && mergePlanCache_->conflictOpen == conflictOpen &&
      sameWorkspaceFilter(mergePlanCache_->filter)) {
    return mergePlanCache_->plan;
  }
  const std::optional<WorkspaceFilter> filter =
      workspaceFilterBloc_ ? std::optional(workspaceFilterBloc_->currentFilterValue()) : std::nullopt;
  MergePlanCache cache{spansRevision_, filter, selectedIds_.revision(), conflictOpen, std::nullopt};
  const std::vector<const ProductionTimelineSpan*> selected = selectedSpanPointers();
  if (conflictOpen ? conflictCanMerge_ : canMergeSpans(selected)) {
    if (!selected.empty()) {
      ProductionTimelineMergePlan plan;
      plan.start = selected.front()->start;
      plan.end = selected.back()->end;
      plan.sourceIds.reserve(selected.size());
      for (std::size_t i = 0; i < selected.size(); ++i) {
        plan.sourceIds.push_back(selected[i]->id);
        if (i > 0 && selected[i - 1]->end < selected[i]->start) {
          plan.gaps.push_back({selected[i - 1]->end, selected[i]->start});
        }
      }
      cache.plan = std::move(plan);
    }
  }
  mergePlanCache_ = std::move(cache);
  return mergePlanCache_->plan;
}

std::optional<std::string> ProductionDayTimelineController::selectionActionMessage() const {
  if (selectionNotice_) return selectionNotice_;
  const std::vector<ProductionTimelineSpan> selected = selectedSpans();
  if (selected.size() < 2) return desktopTimelineToggleSelectionPrompt();
  const bool suggestions = selected.front().isSuggestion();
  for (std::size_t i = 1; i < selected.size(); ++i) {
    if (!overlapsNext(selected[i - 1], selected[i])) continue;
    return suggestions ? "Overlapping suggestions cannot be merged. Adjust or hide one before accepting it."
                       : "Overlapping Epochs cannot be merged. Correct their times first.";
  }
  for (const auto& span : selected) {
    if (span.isRunning) {
      return "A running entry cannot be merged. Stop tracking first, then select the completed entries again.";
    }
  }
  if (!canMerge()) {
    return std::string(suggestions ? "Suggestions" : "Epochs") +
           " must be a contiguous run; an unselected span sits between them.";
  }
  const std::optional<ProductionTimelineMergePlan> plan = mergePlan();
  if (plan && plan->totalUncovered() > Duration{0}) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(plan->totalUncovered()).count();
    return "This merge includes " + std::to_string(plan->gaps.size()) + " uncovered " +
           (plan->gaps.size() == 1 ? "interval" : "intervals") + " totaling " + std::to_string(minutes) + " minutes.";
  }
  return std::string("This contiguous ") + (suggestions ? "suggestion" : "Epoch") + " run can be merged.";
}

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::mergeSelected(
    std::optional<ProductionTimelineMergePlan> confirmedPlan, bool largeGapConfirmed) {
  return runMergeSelected(shared_from_this(), std::move(confirmedPlan), largeGapConfirmed);
}

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::runMergeSelected(
    Self self, std::optional<ProductionTimelineMergePlan> confirmed, bool largeGapConfirmed) {
  if (self->inspectorConflict_ || !self->canMerge()) co_return std::nullopt;
  const std::optional<ProductionTimelineMergePlan> plan = self->mergePlan();
  if (!plan) co_return std::nullopt;
  // A plan confirmed before a reload moved the selection or a gap is not
  // the plan that would be written.
  if (confirmed && !(*confirmed == *plan)) co_return std::nullopt;
  if (plan->requiresAdditionalConfirmation() && !largeGapConfirmed) co_return std::nullopt;

  const std::vector<ProductionTimelineSpan> selected = self->selectedSpans();
  const bool suggestions = selected.front().isSuggestion();
  const AutotrackingDayWindow window = self->window();
  const Instant asOf = self->clampedNow();
  auto service = self->reviewService_;
  auto suggestionUndo = std::make_shared<autotracking::AutotrackingReviewUndoAction>();
  auto structureReceipt = std::make_shared<std::optional<AutotrackingEpochStructureReceipt>>();
  std::function<Task<void>()> operation;
  if (suggestions) {
    operation = [service, ids = plan->sourceIds, largeGapConfirmed, suggestionUndo]() {
      return service->mergeSuggestions(ids, largeGapConfirmed, [suggestionUndo](autotracking::AutotrackingReviewUndoAction undo) {
        *suggestionUndo = std::move(undo);
      });
    };
  } else {
    AutotrackingEpochDraft merged = ProductionDayTimelineController::epochDraftFor(selected.front());
    merged.start = plan->start;
    merged.end = plan->end;
    std::vector<AutotrackingEpochDraft> sources;
    for (const auto& span : selected) sources.push_back(ProductionDayTimelineController::epochDraftFor(span));
    std::vector<AutotrackingEpochDraft> results{merged};
    operation = [service, results, asOf, sources, window, structureReceipt]() -> Task<void> {
      structureReceipt->emplace(co_await service->replaceEpochStructure(results, asOf, sources, window));
    };
  }
  const std::optional<std::int64_t> generation = co_await self->mutate(std::move(operation));
  if (!generation) co_return std::nullopt;

  ProductionTimelineLoadOptions options;
  options.reconcileLocalMutation = true;
  co_await self->load(std::move(options));
  std::optional<std::string> mergedId;
  for (const auto& span : self->spans()) {
    if (suggestions ? (span.isSuggestion() && span.start == plan->start && !(span.end < plan->end))
                    : span.id == selected.front().id) {
      mergedId = span.id;
      break;
    }
  }
  if (mergedId) self->selectSingle(*mergedId);

  if (suggestions) {
    std::map<std::string, std::string> restored;
    if (mergedId) restored.emplace(*mergedId, selected.front().id);
    TimelineUndoOperation undo = [suggestionUndo]() -> Task<void> {
      if (*suggestionUndo) {
        autotracking::AutotrackingReviewUndoAction action = *suggestionUndo;
        co_await action();
      }
    };
    co_return self->registerUndo("Merge suggestions", std::move(undo), *generation, std::move(restored));
  }
  TimelineUndoOperation undo = [service, structureReceipt]() -> Task<void> {
    if (*structureReceipt) co_await service->restoreEpochStructure(**structureReceipt);
  };
  co_return self->registerUndo("Merge Epochs", std::move(undo), *generation);
}

}  // namespace qv
