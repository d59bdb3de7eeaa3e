// The timeline core's acceptance, subsumption, nudge-plan, shared-pair and
// boundary-preview members in the least form that confirm-all, the edit save
// and the previews need. The full ones (with their own checks and notices)
// live beside the split and preview code under the same declarations; this
// file goes when they are in.
#include <algorithm>

#include "base/text/utf16_order.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"

namespace qv {

using autotracking::AutotrackingDayWindow;

using autotracking::AutotrackingCompositeEpochReceipt;
using autotracking::AutotrackingEpochDraft;
using autotracking::AutotrackingEpochNudge;
using autotracking::AutotrackingPendingMapping;

namespace {

constexpr Duration kMinimum = std::chrono::seconds(300);

bool overlapsRange(const ProductionTimelineSpan& span, Instant start, Instant end) {
  return span.start < end && span.end > start;
}

}  // namespace

Instant ProductionDayTimelineController::operationAsOf() const { return clampedNow(); }

AutotrackingEpochDraft ProductionDayTimelineController::epochDraftFor(const ProductionTimelineSpan& span,
                                                                     std::optional<std::string> id,
                                                                     std::optional<Instant> start,
                                                                     std::optional<Instant> end) {
  AutotrackingEpochDraft draft;
  draft.epochId = id.value_or(span.id);
  draft.start = start.value_or(span.start);
  draft.end = end.value_or(span.end);
  draft.title = span.title;
  draft.body = span.body;
  draft.workspaceId = span.workspaceId;
  draft.isBillable = span.isBillable;
  draft.isRunning = span.isRunning;
  draft.billingResolved = false;
  return draft;
}

std::vector<ProductionTimelineSpan> ProductionDayTimelineController::subsumptionCandidates(
    bool endExtends, bool startExtends, Instant end, Instant start, const ProductionTimelineSpan& span) const {
  std::vector<ProductionTimelineSpan> found;
  if (!endExtends && !startExtends) return found;
  std::set<std::string> taken{span.id};
  Instant lower = start;
  Instant upper = end;
  for (bool added = true; added;) {
    added = false;
    for (const auto& other : loadedSpans_) {
      if (!other.isSuggestion() || taken.contains(other.id)) continue;
      const bool onStart = startExtends && other.end >= lower && other.start <= span.start;
      const bool onEnd = endExtends && other.start <= upper && other.end >= span.end;
      if (!onStart && !onEnd) continue;
      taken.insert(other.id);
      found.push_back(other);
      if (onStart) lower = std::min(lower, other.start);
      if (onEnd) upper = std::max(upper, other.end);
      added = true;
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    return compareUtf16(a.id, b.id) < 0;
  });
  return found;
}

std::optional<std::pair<ProductionTimelineSpan, ProductionTimelineSpan>>
ProductionDayTimelineController::sharedBoundaryPair() const {
  if (selectedIds_.size() != 2 || inspectorConflict_) return std::nullopt;
  const std::vector<ProductionTimelineSpan> selected = selectedSpans();
  if (selected.size() != 2) return std::nullopt;
  const ProductionTimelineSpan& first = selected[0];
  const ProductionTimelineSpan& second = selected[1];
  if (!first.isEpoch() || !second.isEpoch() || first.isRunning || second.isRunning) return std::nullopt;
  if (first.end != second.start || first.duration() < kMinimum || second.duration() < kMinimum) return std::nullopt;
  for (const auto& other : loadedSpans_) {
    if (!other.isEpoch() || other.id == first.id || other.id == second.id) continue;
    if (overlapsRange(other, first.start, second.end)) return std::nullopt;
  }
  return std::pair{first, second};
}

ProductionTimelineEpochNudgePlan ProductionDayTimelineController::epochNudgePlan(const ProductionTimelineSpan& span,
                                                                                 Instant newEnd, Instant newStart,
                                                                                 bool rippleNeighbours) const {
  std::vector<ProductionTimelineSpan> epochs;
  for (const auto& other : loadedSpans_) {
    if (other.isEpoch()) epochs.push_back(other);
  }
  std::sort(epochs.begin(), epochs.end(), [](const auto& a, const auto& b) {
    if (a.start != b.start) return a.start < b.start;
    return compareUtf16(a.id, b.id) < 0;
  });
  ProductionTimelineEpochNudgePlan plan;
  if (!rippleNeighbours) {
    for (const auto& other : epochs) {
      if (other.id != span.id && overlapsRange(other, newStart, newEnd)) {
        plan.message = "The moved or resized Epoch would overlap another Epoch.";
        return plan;
      }
    }
  }
  const Duration startChange = newStart - span.start;
  const Duration endChange = newEnd - span.end;
  std::vector<AutotrackingEpochNudge> nudges;
  if (rippleNeighbours) {
    const auto self = std::find_if(epochs.begin(), epochs.end(), [&span](const auto& e) { return e.id == span.id; });
    if (self != epochs.end() && self != epochs.begin()) {
      const ProductionTimelineSpan& prior = *(self - 1);
      if (prior.end == span.start && startChange != Duration{0}) {
        if (prior.duration() + startChange < kMinimum) {
          plan.message = "The ripple would make the prior Epoch shorter than 5 minutes.";
          return plan;
        }
        nudges.push_back({prior.id, Duration{0}, startChange});
      } else if (newStart < prior.end) {
        plan.message = "The adjusted Epoch would overlap the prior Epoch.";
        return plan;
      }
    }
    if (self != epochs.end() && self + 1 != epochs.end()) {
      const ProductionTimelineSpan& next = *(self + 1);
      if (next.start == span.end && endChange != Duration{0}) {
        if (next.duration() - endChange < kMinimum) {
          plan.message = "The ripple would make the next Epoch shorter than 5 minutes.";
          return plan;
        }
        nudges.push_back({next.id, endChange, Duration{0}});
      } else if (newEnd > next.start) {
        plan.message = "The adjusted Epoch would overlap the next Epoch.";
        return plan;
      }
    }
  }
  nudges.push_back({span.id, startChange, endChange});
  const auto [after, before] = epochStructureForNudges(nudges);
  try {
    autotracking::AutotrackingReviewService::validateEpochStructure(before, after, window());
  } catch (const std::invalid_argument& refused) {
    plan.message = refused.what();
    return plan;
  }
  plan.nudges = std::move(nudges);
  return plan;
}

std::optional<std::vector<AutotrackingEpochNudge>> ProductionDayTimelineController::validatedEpochNudges(
    const ProductionTimelineSpan& span, Instant newEnd, Instant newStart, bool rippleNeighbours) {
  ProductionTimelineEpochNudgePlan plan = epochNudgePlan(span, newEnd, newStart, rippleNeighbours);
  if (plan.message) {
    message_ = plan.message;
    notifyUnlessDisposed();
    return std::nullopt;
  }
  return std::move(plan.nudges);
}

std::pair<std::vector<AutotrackingEpochDraft>, std::vector<AutotrackingEpochDraft>>
ProductionDayTimelineController::epochStructureForNudges(const std::vector<AutotrackingEpochNudge>& nudges,
                                                         const std::optional<AutotrackingEpochDraft>& primaryAfter) const {
  std::vector<AutotrackingEpochDraft> after;
  std::vector<AutotrackingEpochDraft> before;
  for (const auto& nudge : nudges) {
    const auto span = std::find_if(loadedSpans_.begin(), loadedSpans_.end(),
                                   [&nudge](const auto& s) { return s.id == nudge.epochId; });
    if (span == loadedSpans_.end()) continue;
    before.push_back(epochDraftFor(*span));
    if (primaryAfter && primaryAfter->epochId == span->id) {
      after.push_back(*primaryAfter);
    } else {
      after.push_back(epochDraftFor(*span, std::nullopt, span->start + nudge.startShift, span->end + nudge.endShift));
    }
  }
  return {std::move(after), std::move(before)};
}

void ProductionDayTimelineController::clearBoundaryPreview(bool notify) {
  const bool had = boundaryAdjustment_.has_value();
  boundaryAdjustment_.reset();
  if (had && notify) notifyUnlessDisposed();
}

// --- Boundary previews

void ProductionDayTimelineController::previewBoundaryRange(const std::string& spanId, Instant newEnd, Instant newStart,
                                                           bool clampEdges, bool rippleNeighbours) {
  const std::optional<ProductionTimelineSpan> span = visibleSpan(spanId);
  if (!span) return;
  Instant start = newStart;
  Instant end = newEnd;
  if (clampEdges && span->isEpoch()) {
    const AutotrackingDayWindow day = window();
    if (end == span->end) {
      Instant lower = day.start();
      for (const auto& other : loadedSpans_) {
        if (other.isEpoch() && other.id != span->id && other.end <= span->start) lower = std::max(lower, other.end);
      }
      const Instant upper = span->end - kMinimum;
      if (start < lower) {
        start = lower;
      } else if (start > upper) {
        start = upper;
      }
    } else if (start == span->start) {
      Instant upper = day.end();
      for (const auto& other : loadedSpans_) {
        if (other.isEpoch() && other.id != span->id && other.start >= span->end) upper = std::min(upper, other.start);
      }
      const Instant lower = span->start + kMinimum;
      if (end > upper) {
        end = upper;
      } else if (end < lower) {
        end = lower;
      }
    }
  }
  boundaryAdjustment_ = ProductionTimelineBoundaryAdjustment{span->id, start - span->start, end - span->end,
                                                             rippleNeighbours, std::nullopt};
  message_.reset();
  notifyUnlessDisposed();
}

void ProductionDayTimelineController::previewSharedBoundary(Instant at) {
  if (mutating()) return;
  const auto current = sharedBoundaryPair();
  if (!current) return;
  // The pair the drag began with stays fixed while it lasts.
  const std::pair<ProductionTimelineSpan, ProductionTimelineSpan> pair =
      boundaryAdjustment_ && boundaryAdjustment_->sharedPair ? *boundaryAdjustment_->sharedPair : *current;
  const Instant lower = pair.first.start + kMinimum;
  const Instant upper = pair.second.end - kMinimum;
  Instant boundary = at;
  if (boundary < lower) {
    boundary = lower;
  } else if (boundary > upper) {
    boundary = upper;
  }
  boundaryAdjustment_ =
      ProductionTimelineBoundaryAdjustment{pair.first.id, Duration{0}, boundary - pair.first.end, true, pair};
  message_.reset();
  notifyUnlessDisposed();
}

// --- Acceptance

Task<bool> ProductionDayTimelineController::acceptSelectedSuggestion() {
  const std::optional<ProductionTimelineSpan> span = singleSelected();
  if (!span || !span->isSuggestion() || inspectorConflict_) {
    return []() -> Task<bool> { co_return false; }();
  }
  const bool useDraft = inspectorDraft_ && inspectorDraft_->sourceId == span->id;
  if (!useDraft) {
    return acceptSelected(span->id, span->start, span->end, span->title, span->body, span->project, span->workspaceId,
                          span->isBillable);
  }
  const ProductionTimelineInspectorDraft& draft = *inspectorDraft_;
  const Instant start = span->isRunning ? span->start : draft.start;
  const Instant end = span->isRunning ? span->end : draft.end;
  return acceptSelected(span->id, start, end, draft.title, draft.body,
                        draft.project.empty() ? std::nullopt : std::optional(draft.project), draft.workspaceId,
                        draft.isBillable);
}

Task<bool> ProductionDayTimelineController::acceptSelected(std::string suggestionId, Instant start, Instant end,
                                                           std::string title, std::optional<std::string> body,
                                                           std::optional<std::string> project,
                                                           std::optional<std::string> workspaceId,
                                                           std::optional<bool> isBillable) {
  auto refuse = [this](const char* text) -> Task<bool> {
    message_ = text;
    notifyUnlessDisposed();
    return []() -> Task<bool> { co_return false; }();
  };
  const std::optional<ProductionTimelineSpan> span = inspectorConflict_ ? std::nullopt : visibleSpan(suggestionId);
  if (!span || span->isEpoch()) return []() -> Task<bool> { co_return false; }();
  const AutotrackingDayWindow day = window();
  if (!(start < end)) return refuse("The selected time must have a positive duration.");
  if (start < day.start() || end > day.end()) return refuse("The selected time must remain inside the selected day.");
  const std::string trimmed = timelineTrim(title);
  if (trimmed.empty()) return refuse("An entry requires a title.");
  for (const auto& other : loadedSpans_) {
    if (other.isEpoch() && other.id != suggestionId && overlapsRange(other, start, end)) {
      return refuse("A suggestion cannot overlap an authoritative Epoch.");
    }
  }
  AutotrackingPendingMapping mapping;
  mapping.title = trimmed;
  mapping.body = body.value_or("");
  if (project) {
    const std::string key = timelineTrim(*project);
    if (!key.empty()) mapping.project = key;
  }
  mapping.workspaceId = std::move(workspaceId);
  mapping.isBillable = isBillable;
  mapping.startNudge = start - span->sourceStart();
  mapping.endNudge = end - span->sourceEnd();
  std::vector<std::string> absorbed;
  for (const auto& candidate : subsumptionCandidates(end > span->end, start < span->start, end, start, *span)) {
    absorbed.push_back(candidate.id);
  }
  return acceptWithMapping(std::move(suggestionId), std::move(absorbed), true, std::move(mapping));
}

Task<bool> ProductionDayTimelineController::acceptWithMapping(std::string suggestionId,
                                                              std::vector<std::string> absorbedSuggestionIds,
                                                              bool clearBoundaryPreviewOnSuccess,
                                                              std::optional<AutotrackingPendingMapping> pending) {
  return runAcceptWithMapping(shared_from_this(), std::move(suggestionId), std::move(absorbedSuggestionIds),
                              clearBoundaryPreviewOnSuccess, std::move(pending));
}

Task<bool> ProductionDayTimelineController::runAcceptWithMapping(Self self, std::string suggestionId,
                                                                 std::vector<std::string> absorbed,
                                                                 bool clearBoundaryPreviewOnSuccess,
                                                                 std::optional<AutotrackingPendingMapping> pending) {
  auto service = self->reviewService_;
  auto receipt = std::make_shared<std::optional<AutotrackingCompositeEpochReceipt>>();
  auto epochId = std::make_shared<std::string>();
  std::function<Task<void>()> operation = [service, suggestionId, absorbed, pending, receipt, epochId]() -> Task<void> {
    std::function<void(const AutotrackingCompositeEpochReceipt&)> keep =
        [receipt](const AutotrackingCompositeEpochReceipt& given) { receipt->emplace(given); };
    const auto outcome = co_await service->acceptWithUndo(suggestionId, absorbed, keep, pending);
    *epochId = outcome.epochId;
  };
  std::weak_ptr<ProductionDayTimelineController> weak = self;
  std::function<Task<void>()> beforeComplete = [weak, clearBoundaryPreviewOnSuccess, epochId]() -> Task<void> {
    auto controller = weak.lock();
    if (!controller) co_return;
    if (clearBoundaryPreviewOnSuccess) controller->clearBoundaryPreview(false);
    ProductionTimelineLoadOptions options;
    options.reconcileLocalMutation = true;
    options.notifyOnCompletion = false;
    co_await controller->load(std::move(options));
    if (controller->visibleSpan(*epochId)) controller->selectSingle(*epochId, false);
  };
  const std::optional<std::int64_t> generation = co_await self->mutate(std::move(operation), std::move(beforeComplete));
  if (!generation) co_return false;
  if (*receipt) {
    TimelineUndoOperation undo = [service, kept = **receipt]() { return service->restoreCompositeEpoch(kept); };
    self->registerUndo("Accept suggestion", std::move(undo), *generation, {{*epochId, suggestionId}});
  }
  co_return true;
}

}  // namespace qv
