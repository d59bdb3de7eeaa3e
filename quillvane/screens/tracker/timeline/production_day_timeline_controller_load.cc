// The day load of ProductionDayTimelineController: reading the day, the
// stale-result rule, carrying the selection over by lineage, and the
// review-preset switch that rolls back when its reload fails.
#include <algorithm>

#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"
#include "quillvane/screens/tracker/timeline/timeline_mutation_error.h"

namespace qv {

using autotracking::AutotrackingDayWindow;
using autotracking::AutotrackingEpochSpan;
using autotracking::AutotrackingReviewState;

namespace {

// What one load read, before it is applied.
struct LoadedDay {
  AutotrackingReviewState state;
  std::vector<ProductionTimelineSpan> spans;
  std::int64_t revision = 0;
};

Task<LoadedDay> readDay(std::shared_ptr<autotracking::AutotrackingReviewService> service, Instant asOf,
                        AutotrackingDayWindow window) {
  LoadedDay day;
  day.state = co_await service->loadDay(asOf, window);
  std::vector<AutotrackingEpochSpan> epochs = co_await service->readEpochs(asOf, window);
  day.revision = service->acceptedEvidenceRevision().value();
  autotracking::AutotrackingIdSet ids;
  for (const auto& epoch : epochs) ids.insert(epoch.epochId);
  autotracking::AutotrackingEvidenceMap evidence = co_await service->readAcceptedEpochEvidence(ids);
  std::map<std::string, autotracking::AutotrackingEpochPrivacyFlags> privacy =
      co_await service->readAcceptedEpochSourcePrivacy(epochs);
  for (const auto& epoch : epochs) {
    const auto* accepted = evidence.find(epoch.epochId);
    auto clipped = accepted ? clipEpochEvidence(*accepted, epoch.start, epoch.end)
                            : std::vector<autotracking::AutotrackingReviewConstituent>{};
    const auto flags = privacy.find(epoch.epochId);
    const bool titleHidden = flags != privacy.end() && flags->second.titleHidden;
    const bool privacyProtected = flags != privacy.end() && flags->second.privacyProtected;
    day.spans.push_back(ProductionTimelineSpan::fromEpoch(epoch, std::move(clipped), titleHidden, privacyProtected));
  }
  for (const auto& suggestion : day.state.suggestions) day.spans.push_back(ProductionTimelineSpan::fromSuggestion(suggestion));
  std::stable_sort(day.spans.begin(), day.spans.end(), timelineSpanOrder);
  co_return day;
}

}  // namespace

Task<bool> ProductionDayTimelineController::load(ProductionTimelineLoadOptions options) {
  return runLoad(shared_from_this(), std::move(options));
}

Task<void> ProductionDayTimelineController::selectDay(Instant localDateTime) {
  return selectDay(CalendarDate::of(DateTime::local(localDateTime)));
}

Task<void> ProductionDayTimelineController::selectDay(CalendarDate day) {
  entryPreview_.reset();
  boundaryAdjustment_.reset();
  selectedDay_ = day;
  clearSelection();
  setLoadedSpans({});
  return [](Task<bool> loading) -> Task<void> { co_await std::move(loading); }(load());
}

Task<bool> ProductionDayTimelineController::runLoad(Self self, ProductionTimelineLoadOptions options) {
  if (self->disposed_) co_return true;
  const std::int64_t generation = ++self->loadGeneration_;
  self->status_ = ProductionTimelineStatus::loading;
  self->message_.reset();
  self->notifyListeners();

  std::exception_ptr failure;
  try {
    const AutotrackingDayWindow window = self->window();
    const Instant asOf = self->clampedNow();
    self->confirmedIdleIntervals_.clear();
    LoadedDay day = co_await readDay(self->reviewService_, asOf, window);
    if (self->isStale(generation)) co_return true;
    self->applyLoad(std::move(day.state), std::move(day.spans), day.revision, options);
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (self->isStale(generation)) co_return true;
  self->logFailure(failure);
  self->message_ = timelineSafeMessage(failure);
  self->status_ = ProductionTimelineStatus::error;
  if (options.notifyOnCompletion) self->notifyUnlessDisposed();
  co_return false;
}

void ProductionDayTimelineController::applyLoad(AutotrackingReviewState state, std::vector<ProductionTimelineSpan> spans,
                                                std::int64_t revision, const ProductionTimelineLoadOptions& options) {
  reviewFreshness_ = state.freshness;
  confirmedIdleIntervals_ = state.confirmedIdle;
  hiddenActivityChoiceCount_ = state.unresolvedHiddenActivityCount;
  // The span an undo brings back was not in the previous load, so lineage
  // cannot follow it: keep the restored id as a local change would.
  const std::vector<std::string> selectedBefore = selectedIds_;
  restoreUndoInspectorSelection(options.restoredUndoSelection, spans);
  const bool restored = !options.restoredUndoSelection.empty() && selectedIds_ != selectedBefore;
  reconcileRefresh(std::move(spans), revision, options.reconcileLocalMutation || restored);
  message_ = state.message;
  status_ = ProductionTimelineStatus::ready;
  if (options.notifyOnCompletion) notifyUnlessDisposed();
}

void ProductionDayTimelineController::setLoadedSpans(std::vector<ProductionTimelineSpan> spans) {
  // A day read is sorted already; anything else is put in the load's order.
  if (!std::is_sorted(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.start < b.start; })) {
    std::stable_sort(spans.begin(), spans.end(), timelineSpanOrder);
  }
  loadedSpans_ = std::move(spans);
  ++spansRevision_;
}

void ProductionDayTimelineController::reconcileRefresh(std::vector<ProductionTimelineSpan> spans, std::int64_t revision,
                                                       bool reconcileLocalMutation) {
  // Against the previous load.
  SpanById previous;
  for (const auto& id : selectedIds_) {
    std::optional<ProductionTimelineSpan> span;
    if (inspectorConflict_) {
      if (auto frozen = conflictSpans_.find(id); frozen != conflictSpans_.end()) span = frozen->second;
    }
    if (!span) span = visibleSpan(id);
    if (span) previous.emplace_back(id, std::move(*span));
  }
  const bool priorMergeEligible = previous.size() >= 2 && canMerge();
  ProductionTimelineLineageReconciliation lineage;
  if (!reconcileLocalMutation) lineage = reconcileTimelineLineage(previous, spans);

  acceptedLoadedRevision_ = revision;
  setLoadedSpans(std::move(spans));

  // Against the new spans.
  std::optional<ProductionTimelineInspectorConflictReason> reason = lineage.reason;
  if (reason == ProductionTimelineInspectorConflictReason::regrouped && previous.size() == 1 &&
      lineage.idMap.size() == 1 &&
      (!inspectorDraft_ || (!inspectorDraft_->dirty(ProductionTimelineInspectorField::start) &&
                            !inspectorDraft_->dirty(ProductionTimelineInspectorField::end))) &&
      !boundaryAdjustment_ && !splitMode_) {
    reason.reset();
  }
  std::vector<std::string> followed;
  for (const auto& [id, span] : previous) {
    if (auto mapped = lineage.idMap.find(id); mapped != lineage.idMap.end()) followed.push_back(mapped->second);
  }
  if (!reason && !reconcileLocalMutation) reason = recheckRefreshedSelection(followed, loadedSpans_, priorMergeEligible);

  if (reason) {
    std::map<std::string, ProductionTimelineSpan> frozen;
    std::set<std::string> previousIds;
    for (const auto& [id, span] : previous) {
      frozen.emplace(id, span);
      previousIds.insert(id);
    }
    conflictSpans_ = std::move(frozen);
    conflictCanMerge_ = priorMergeEligible;
    inspectorConflict_ = ProductionTimelineInspectorConflict{*reason, std::move(previousIds), lineage.refreshedIds, false};
    return;
  }
  closeConflict();
  applyFollowedSelection(previous, lineage, followed, reconcileLocalMutation);
  clearStaleSplitState();
  clearStaleBoundaryPreview();
}

std::optional<ProductionTimelineInspectorConflictReason> ProductionDayTimelineController::recheckRefreshedSelection(
    const std::vector<std::string>& followed, const std::vector<ProductionTimelineSpan>& spans,
    bool priorMergeEligible) const {
  const std::set<std::string> ids(followed.begin(), followed.end());
  if (splitMode_ && armedSplitAt_ && followed.size() == 1) {
    std::optional<ProductionTimelineSpan> refreshed;
    for (const auto& span : spans) {
      if (span.id == followed.front()) {
        refreshed = span;
        break;
      }
    }
    if (!supportsTimelineSplitBoundary(refreshed, *armedSplitAt_)) {
      return ProductionTimelineInspectorConflictReason::incompatible;
    }
  }
  if (priorMergeEligible && !canMergeTimelineSelection(spans, ids)) {
    return ProductionTimelineInspectorConflictReason::incompatible;
  }
  return std::nullopt;
}

void ProductionDayTimelineController::applyFollowedSelection(const SpanById& previous,
                                                             const ProductionTimelineLineageReconciliation& lineage,
                                                             const std::vector<std::string>& followed,
                                                             bool reconcileLocalMutation) {
  if (reconcileLocalMutation) {
    std::vector<std::string> kept;
    for (const auto& id : selectedIds_) {
      const bool present = std::any_of(loadedSpans_.begin(), loadedSpans_.end(),
                                       [&id](const auto& span) { return span.id == id; });
      if (present) kept.push_back(id);
    }
    selectedIds_ = std::move(kept);
    if (!selectionAnchorId_ || !isSelected(*selectionAnchorId_)) {
      selectionAnchorId_ = selectedIds_.empty() ? std::nullopt : std::optional(selectedIds_.front());
    }
    return;
  }
  std::vector<std::string> next;
  for (const auto& id : followed) {
    if (std::find(next.begin(), next.end(), id) == next.end()) next.push_back(id);
  }
  selectedIds_ = std::move(next);
  std::optional<std::string> anchor;
  if (selectionAnchorId_) {
    if (auto mapped = lineage.idMap.find(*selectionAnchorId_); mapped != lineage.idMap.end()) anchor = mapped->second;
  }
  if (!anchor && !selectedIds_.empty()) anchor = selectedIds_.front();
  selectionAnchorId_ = anchor;
  if (selectedIds_.size() != 1) return;

  const std::string& refreshedId = selectedIds_.front();
  const ProductionTimelineSpan* refreshed = nullptr;
  for (const auto& span : loadedSpans_) {
    if (span.id == refreshedId) {
      refreshed = &span;
      break;
    }
  }
  if (!refreshed) return;
  auto previousSpan = [&previous](const std::string& id) -> const ProductionTimelineSpan* {
    for (const auto& [key, span] : previous) {
      if (key == id) return &span;
    }
    return nullptr;
  };
  if (inspectorDraft_ && previousSpan(inspectorDraft_->sourceId)) {
    inspectorDraft_ = mergeRefreshedInspectorDraft(*inspectorDraft_, *refreshed);
  }
  // A shared-boundary drag keeps the pair it began with, so a change made
  // elsewhere meanwhile is noticed.
  if (boundaryAdjustment_ && !boundaryAdjustment_->sharedPair) {
    if (const ProductionTimelineSpan* old = previousSpan(boundaryAdjustment_->spanId)) {
      const bool draftOnSpan = inspectorDraft_ && inspectorDraft_->sourceId == refreshed->id;
      const Instant wantedStart = draftOnSpan ? inspectorDraft_->start : old->start + boundaryAdjustment_->startChange;
      const Instant wantedEnd = draftOnSpan ? inspectorDraft_->end : old->end + boundaryAdjustment_->endChange;
      boundaryAdjustment_ = ProductionTimelineBoundaryAdjustment{refreshed->id, wantedStart - refreshed->start,
                                                                 wantedEnd - refreshed->end,
                                                                 boundaryAdjustment_->rippleNeighbours, std::nullopt};
    }
  }
}

// --- Review preset

Task<void> ProductionDayTimelineController::selectReviewPreset(autotracking::QuillvaneAutotrackingReviewPresetId presetId) {
  return runSelectReviewPreset(shared_from_this(), presetId);
}

Task<void> ProductionDayTimelineController::runSelectReviewPreset(Self self, autotracking::QuillvaneAutotrackingReviewPresetId presetId) {
  const auto before = self->presetState();
  if (before.presetId == presetId || before.changing || self->disposed_) co_return;
  self->presetChangeInFlight_ = true;
  self->message_.reset();
  self->notifyListeners();

  std::exception_ptr escaping;
  bool switched = false;
  try {
    std::function<Task<void>(autotracking::QuillvaneAutotrackingReviewPresetId)> change = self->changeReviewPreset_;
    co_await change(presetId);
    switched = true;
  } catch (...) {
    // The runtime publishes its own failure in the preset state.
  }
  if (switched) {
    const bool loaded = co_await self->load();
    if (!loaded) {
      const std::optional<std::string> loadMessage = self->message_;
      try {
        std::function<Task<void>(autotracking::QuillvaneAutotrackingReviewPresetId)> change = self->changeReviewPreset_;
        co_await change(before.presetId);
        const bool reloaded = co_await self->load();
        if (!self->disposed_) {
          self->message_ = reloaded ? std::string(
                                          "The review preset could not be changed because the timeline could not "
                                          "refresh. Your previous review is still selected.")
                                    : loadMessage.value_or("The timeline could not refresh.") +
                                          " Your previous review is selected, but the timeline still needs a retry.";
          self->notifyListeners();
        }
      } catch (...) {
        escaping = std::current_exception();
      }
      if (escaping && !self->disposed_) {
        self->logFailure(escaping);
        self->message_ = timelineSafeMessage(escaping);
        self->notifyListeners();
      }
      escaping = nullptr;
    }
  } else {
    self->notifyUnlessDisposed();
  }
  while (!self->disposed_ && self->reloadAfterPresetChange_) {
    self->reloadAfterPresetChange_ = false;
    co_await self->load();
  }
  self->presetChangeInFlight_ = false;
  self->notifyUnlessDisposed();
}

}  // namespace qv
