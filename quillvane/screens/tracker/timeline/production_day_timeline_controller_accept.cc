// Acceptance of suggestions and persisting an armed split, from the day
// timeline: each is one review-service call through the mutation gate,
// followed by a reload, the new selection and one undo action.
#include <algorithm>

#include "base/ids/uuid.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"

namespace qv {

using autotracking::AutotrackingAcceptanceOutcome;
using autotracking::AutotrackingCompositeEpochReceipt;
using autotracking::AutotrackingEpochDraft;
using autotracking::AutotrackingEpochStructureReceipt;
using autotracking::AutotrackingPendingMapping;
using autotracking::AutotrackingReviewUndoAction;

namespace {

using Service = std::shared_ptr<autotracking::AutotrackingReviewService>;

const char* const kOutsideDay = "The selected time must remain inside the selected day.";

// What an acceptance handed back, kept until its undo is registered.
struct AcceptanceResult {
  std::optional<AutotrackingAcceptanceOutcome> outcome;
  std::optional<AutotrackingCompositeEpochReceipt> receipt;
};

Task<void> acceptInto(Service service, std::string suggestionId, std::vector<std::string> absorbed,
                      std::optional<AutotrackingPendingMapping> pending, std::shared_ptr<AcceptanceResult> out) {
  std::function<void(const AutotrackingCompositeEpochReceipt&)> keep = [out](const AutotrackingCompositeEpochReceipt& r) {
    out->receipt = r;
  };
  out->outcome = co_await service->acceptWithUndo(std::move(suggestionId), std::move(absorbed), std::move(keep),
                                                  std::move(pending));
}

Task<void> splitInto(Service service, std::string suggestionId, Instant at,
                     std::shared_ptr<std::optional<AutotrackingReviewUndoAction>> out) {
  // Built outside the co_await: GCC 12 releases a capture of a lambda
  // written inside one twice, which freed `out` under the caller.
  std::function<void(AutotrackingReviewUndoAction)> keep = [out](AutotrackingReviewUndoAction undo) {
    *out = std::move(undo);
  };
  co_await service->splitSuggestion(std::move(suggestionId), at, std::move(keep));
}

Task<void> replaceInto(Service service, std::vector<AutotrackingEpochDraft> results, Instant asOf,
                       std::vector<AutotrackingEpochDraft> sources, autotracking::AutotrackingDayWindow window,
                       std::shared_ptr<std::optional<AutotrackingEpochStructureReceipt>> out) {
  *out = co_await service->replaceEpochStructure(std::move(results), asOf, std::move(sources), window);
}

bool acceptOverlaps(const ProductionTimelineSpan& span, Instant start, Instant end) { return start < span.end && end > span.start; }

}  // namespace

Instant ProductionDayTimelineController::operationAsOf() const { return clampedNow(); }

// --- Acceptance

Task<bool> ProductionDayTimelineController::acceptSelected(std::string suggestionId, Instant start, Instant end,
                                                           std::string title, std::optional<std::string> body,
                                                           std::optional<std::string> project,
                                                           std::optional<std::string> workspaceId,
                                                           std::optional<bool> isBillable) {
  return runAcceptSelected(shared_from_this(), std::move(suggestionId), start, end, std::move(title), std::move(body),
                           std::move(project), std::move(workspaceId), isBillable);
}

Task<bool> ProductionDayTimelineController::runAcceptSelected(Self self, std::string suggestionId, Instant start,
                                                              Instant end, std::string title,
                                                              std::optional<std::string> body,
                                                              std::optional<std::string> project,
                                                              std::optional<std::string> workspaceId,
                                                              std::optional<bool> isBillable) {
  if (self->inspectorConflict_) co_return false;
  const std::optional<ProductionTimelineSpan> span = self->visibleSpan(suggestionId);
  if (!span || span->isEpoch()) co_return false;

  const autotracking::AutotrackingDayWindow day = self->window();
  std::optional<std::string> refusal;
  if (!(start < end)) {
    refusal = "The selected time must have a positive duration.";
  } else if (start < day.start() || end > day.end()) {
    refusal = kOutsideDay;
  } else if (timelineTrim(title).empty()) {
    refusal = "An entry requires a title.";
  } else {
    for (const auto& other : self->loadedSpans_) {
      if (other.isEpoch() && other.id != suggestionId && acceptOverlaps(other, start, end)) {
        refusal = "A suggestion cannot overlap an authoritative Epoch.";
        break;
      }
    }
  }
  if (refusal) {
    self->message_ = refusal;
    self->notifyUnlessDisposed();
    co_return false;
  }

  // The accepted range covers what it absorbs: the review refuses an
  // absorbed suggestion outside it, and one merely touching the range would
  // vanish without being covered by the Epoch.
  std::vector<std::string> absorbed;
  for (const auto& candidate : self->subsumptionCandidates(end > span->end, start < span->start, end, start, *span)) {
    absorbed.push_back(candidate.id);
    start = std::min(start, candidate.start);
    end = std::max(end, candidate.end);
  }
  for (const auto& other : self->loadedSpans_) {
    if (absorbed.empty() || !other.isEpoch() || other.id == suggestionId || !acceptOverlaps(other, start, end)) continue;
    self->message_ = "A suggestion cannot overlap an authoritative Epoch.";
    self->notifyUnlessDisposed();
    co_return false;
  }

  AutotrackingPendingMapping mapping;
  mapping.title = timelineTrim(title);
  mapping.body = body.value_or("");
  if (project) {
    std::string trimmed = timelineTrim(*project);
    if (!trimmed.empty()) mapping.project = std::move(trimmed);
  }
  mapping.workspaceId = std::move(workspaceId);
  mapping.isBillable = isBillable;
  mapping.startNudge = start - span->sourceStart();
  mapping.endNudge = end - span->sourceEnd();

  co_return co_await self->acceptWithMapping(std::move(suggestionId), std::move(absorbed), true, std::move(mapping));
}

Task<bool> ProductionDayTimelineController::acceptSelectedSuggestion() {
  if (selectedIds_.size() != 1 || inspectorConflict_) return []() -> Task<bool> { co_return false; }();
  const std::optional<ProductionTimelineSpan> span = singleSelected();
  if (!span || !span->isSuggestion()) return []() -> Task<bool> { co_return false; }();
  const bool useDraft = inspectorDraft_ && inspectorDraft_->sourceId == span->id;
  if (!useDraft) {
    return acceptSelected(span->id, span->start, span->end, span->title, span->body, span->project, span->workspaceId,
                          span->isBillable);
  }
  const ProductionTimelineInspectorDraft& draft = *inspectorDraft_;
  const Instant start = span->isRunning ? span->start : draft.start;
  const Instant end = span->isRunning ? span->end : draft.end;
  return acceptSelected(span->id, start, end, draft.title, draft.body, draft.project, draft.workspaceId,
                        draft.isBillable);
}

Task<bool> ProductionDayTimelineController::acceptWithMapping(std::string suggestionId,
                                                              std::vector<std::string> absorbedSuggestionIds,
                                                              bool clearBoundaryPreviewOnSuccess,
                                                              std::optional<AutotrackingPendingMapping> pending) {
  return runAcceptWithMapping(shared_from_this(), std::move(suggestionId), std::move(absorbedSuggestionIds),
                              clearBoundaryPreviewOnSuccess, std::move(pending));
}

Task<bool> ProductionDayTimelineController::runAcceptWithMapping(Self self, std::string suggestionId,
                                                                 std::vector<std::string> absorbedSuggestionIds,
                                                                 bool clearBoundaryPreviewOnSuccess,
                                                                 std::optional<AutotrackingPendingMapping> pending) {
  Service service = self->reviewService_;
  auto result = std::make_shared<AcceptanceResult>();
  std::function<Task<void>()> operation = [service, suggestionId, absorbedSuggestionIds, pending, result]() {
    return acceptInto(service, suggestionId, absorbedSuggestionIds, pending, result);
  };
  std::weak_ptr<ProductionDayTimelineController> weak = self;
  // Inside the same mutation, so nothing else starts before the reload.
  std::function<Task<void>()> beforeComplete = [weak, clearBoundaryPreviewOnSuccess, result, suggestionId,
                                                absorbedSuggestionIds]() -> Task<void> {
    return [](std::shared_ptr<ProductionDayTimelineController> c, bool clear,
              std::shared_ptr<AcceptanceResult> accepted, std::string suggestionId,
              std::vector<std::string> absorbed) -> Task<void> {
      if (!c) co_return;
      if (clear) c->clearBoundaryPreview(false);
      // A busy day's reload takes far longer than the click should take to
      // show.
      if (accepted->outcome && accepted->receipt) c->showAccepted(suggestionId, absorbed, accepted->receipt->draft());
      ProductionTimelineLoadOptions options;
      options.reconcileLocalMutation = true;
      options.notifyOnCompletion = false;
      co_await c->load(std::move(options));
      if (!accepted->outcome) co_return;
      const std::string& epochId = accepted->outcome->epochId;
      const bool loaded = std::any_of(c->loadedSpans_.begin(), c->loadedSpans_.end(),
                                      [&epochId](const auto& span) { return span.id == epochId; });
      if (loaded) c->selectSingle(epochId, false);
    }(weak.lock(), clearBoundaryPreviewOnSuccess, result, suggestionId, absorbedSuggestionIds);
  };
  const std::optional<std::int64_t> generation = co_await self->mutate(std::move(operation), std::move(beforeComplete));
  if (!generation) co_return false;
  if (result->receipt && result->outcome) {
    const AutotrackingCompositeEpochReceipt receipt = *result->receipt;
    TimelineUndoOperation undo = [service, receipt]() { return service->restoreCompositeEpoch(receipt); };
    self->registerUndo("Accept suggestion", std::move(undo), *generation,
                       {{result->outcome->epochId, suggestionId}});
  }
  co_return true;
}

void ProductionDayTimelineController::showAccepted(const std::string& suggestionId,
                                                   const std::vector<std::string>& absorbedSuggestionIds,
                                                   const AutotrackingEpochDraft& draft) {
  const auto suggestion = std::find_if(loadedSpans_.begin(), loadedSpans_.end(),
                                       [&suggestionId](const auto& span) { return span.id == suggestionId; });
  if (disposed_ || suggestion == loadedSpans_.end()) return;
  // As the reload will read the Epoch; nothing may edit it before then, so
  // it carries no write baseline.
  ProductionTimelineSpan shown;
  shown.id = draft.epochId;
  shown.kind = ProductionTimelineSpanKind::epoch;
  shown.start = draft.start;
  shown.end = draft.isRunning ? suggestion->end : draft.end;
  shown.title = draft.title;
  shown.body = draft.body.value_or("");
  shown.workspaceId = draft.workspaceId;
  shown.visualIdentity =
      draft.workspaceId ? "workspace:" + *draft.workspaceId : "epoch:" + timelineTitleCategory(draft.title);
  shown.titleHidden = suggestion->titleHidden;
  shown.privacyProtected = suggestion->privacyProtected;
  shown.isBillable = draft.isBillable;
  shown.constituents = clipEpochEvidence(suggestion->constituents, shown.start, shown.end);
  shown.isRunning = draft.isRunning;
  std::vector<ProductionTimelineSpan> spans;
  for (const auto& span : loadedSpans_) {
    const bool taken = span.id == suggestionId || std::find(absorbedSuggestionIds.begin(), absorbedSuggestionIds.end(),
                                                            span.id) != absorbedSuggestionIds.end();
    if (!taken) spans.push_back(span);
  }
  spans.push_back(std::move(shown));
  std::stable_sort(spans.begin(), spans.end(), timelineSpanOrder);
  setLoadedSpans(std::move(spans));
  selectSingle(draft.epochId, false);
  notifyUnlessDisposed();
}

std::vector<ProductionTimelineSpan> ProductionDayTimelineController::subsumptionCandidates(
    bool endExtends, bool startExtends, Instant end, Instant start, const ProductionTimelineSpan& span) const {
  if (!endExtends && !startExtends) return {};
  Instant reachStart = start;
  Instant reachEnd = end;
  std::vector<ProductionTimelineSpan> collected;
  std::set<std::string> taken{span.id};
  for (bool added = true; added;) {
    added = false;
    for (const auto& other : loadedSpans_) {
      if (!other.isSuggestion() || taken.contains(other.id)) continue;
      const bool before = startExtends && other.end >= reachStart && other.start <= span.start;
      const bool after = endExtends && other.start <= reachEnd && other.end >= span.end;
      if (!before && !after) continue;
      taken.insert(other.id);
      reachStart = std::min(reachStart, other.start);
      reachEnd = std::max(reachEnd, other.end);
      collected.push_back(other);
      added = true;
    }
  }
  std::sort(collected.begin(), collected.end(), [](const auto& a, const auto& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    return a.id < b.id;
  });
  return collected;
}

// --- Split

Task<void> ProductionDayTimelineController::confirmSplit() { return runConfirmSplit(shared_from_this()); }

Task<void> ProductionDayTimelineController::runConfirmSplit(Self self) {
  if (self->inspectorConflict_ || self->selectedIds_.size() != 1 || !self->armedSplitAt_ ||
      self->inspectorMode() != ProductionTimelineInspectorMode::split) {
    co_return;
  }
  const std::optional<ProductionTimelineSpan> span = self->singleSelected();
  if (!span) co_return;
  const Instant at = *self->armedSplitAt_;
  if (span->isSuggestion() && std::find(span->boundaries.begin(), span->boundaries.end(), at) == span->boundaries.end()) {
    co_return;
  }
  const std::optional<ProductionTimelinePendingPreview> preview = self->pendingPreview();
  if (!preview || !preview->valid) co_return;

  Service service = self->reviewService_;
  auto suggestionUndo = std::make_shared<std::optional<AutotrackingReviewUndoAction>>();
  auto structure = std::make_shared<std::optional<AutotrackingEpochStructureReceipt>>();
  std::string laterId;
  std::function<Task<void>()> operation;
  if (span->isSuggestion()) {
    const std::string id = span->id;
    operation = [service, id, at, suggestionUndo]() { return splitInto(service, id, at, suggestionUndo); };
  } else {
    laterId = generateUuidV4();
    const AutotrackingEpochDraft before = epochDraftFor(*span);
    const std::vector<AutotrackingEpochDraft> results{epochDraftFor(*span, std::nullopt, std::nullopt, at),
                                                      epochDraftFor(*span, laterId, at)};
    const Instant asOf = self->operationAsOf();
    const autotracking::AutotrackingDayWindow window = self->window();
    operation = [service, results, asOf, before, window, structure]() {
      return replaceInto(service, results, asOf, {before}, window, structure);
    };
  }
  const std::optional<std::int64_t> generation = co_await self->mutate(std::move(operation));
  if (!generation) co_return;
  ProductionTimelineLoadOptions options;
  options.reconcileLocalMutation = true;
  co_await self->load(std::move(options));
  if (self->disposed_) co_return;

  const std::vector<ProductionTimelineSpan> visible = self->spans();
  for (const auto& candidate : visible) {
    const bool later = span->isSuggestion() ? candidate.isSuggestion() && candidate.start == at : candidate.id == laterId;
    if (!later) continue;
    self->selectSingle(candidate.id);
    break;
  }
  if (span->isSuggestion()) {
    if (!*suggestionUndo) co_return;
    std::map<std::string, std::string> restored;
    for (const auto& piece : visible) {
      if (piece.isSuggestion() && piece.start >= span->start && piece.end <= span->end) restored[piece.id] = span->id;
    }
    AutotrackingReviewUndoAction undo = **suggestionUndo;
    self->registerUndo("Split suggestion", [undo]() { return undo(); }, *generation, std::move(restored));
  } else if (*structure) {
    const AutotrackingEpochStructureReceipt receipt = **structure;
    TimelineUndoOperation undo = [service, receipt]() { return service->restoreEpochStructure(receipt); };
    self->registerUndo("Split Epoch", std::move(undo), *generation, {{laterId, span->id}});
  }
}

}  // namespace qv
