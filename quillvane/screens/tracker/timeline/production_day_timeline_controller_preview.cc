// Pending previews of the day timeline (a new entry, a moved edge, a split,
// a merge, a shared boundary), checked with the rules their commit applies,
// and the commits of boundary changes: nudges of one suggestion or of one or
// more Epochs, and the shared boundary of two touching Epochs.
#include <algorithm>

#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"
#include "tracking_contracts/errors.h"

namespace qv {

using autotracking::AutotrackingEpochDraft;
using autotracking::AutotrackingEpochNudge;
using autotracking::AutotrackingEpochStructureReceipt;
using autotracking::AutotrackingEpochSubsumptionReceipt;
using autotracking::AutotrackingSuggestionSubsumptionReceipt;
using PreviewKind = ProductionTimelinePendingMutationKind;

namespace {

using Service = std::shared_ptr<autotracking::AutotrackingReviewService>;
using std::chrono::seconds;

constexpr Duration kMinimumLength = seconds(300);

const char* const kMoveMessage = "Move the entry without partially covering a suggestion, or resize an edge instead.";
const char* const kThroughEpoch = "A suggestion cannot expand through an authoritative Epoch.";

bool previewOverlaps(const ProductionTimelineSpan& span, Instant start, Instant end) { return start < span.end && end > span.start; }

// "1 captured suggestion" / "2 captured suggestions".
std::string capturedCount(std::size_t count) {
  return std::to_string(count) + " captured " + (count == 1 ? "suggestion" : "suggestions");
}

// The validation's argument errors become a message; anything else is a
// fault and propagates.
std::optional<std::string> structureRefusal(const std::vector<AutotrackingEpochDraft>& before,
                                            const std::vector<AutotrackingEpochDraft>& after,
                                            const autotracking::AutotrackingDayWindow& window) {
  try {
    autotracking::AutotrackingReviewService::validateEpochStructure(before, after, window);
  } catch (const tracking::ArgumentError& error) {
    return error.message().empty() ? std::string(error.what()) : error.message();
  }
  return std::nullopt;
}

// What the commit keeps until its undo is registered.
struct NudgeReceipts {
  std::optional<AutotrackingEpochStructureReceipt> structure;
  std::optional<AutotrackingEpochSubsumptionReceipt> subsumption;
  std::optional<AutotrackingSuggestionSubsumptionReceipt> suggestion;
};

Task<void> replaceStructure(Service service, std::vector<AutotrackingEpochDraft> after, Instant asOf,
                            std::vector<AutotrackingEpochDraft> before, autotracking::AutotrackingDayWindow window,
                            std::shared_ptr<NudgeReceipts> out) {
  out->structure = co_await service->replaceEpochStructure(std::move(after), asOf, std::move(before), window);
}

Task<void> subsumeIntoEpoch(Service service, std::vector<std::string> absorbed, std::vector<AutotrackingEpochDraft> after,
                            Instant asOf, std::vector<AutotrackingEpochDraft> before,
                            autotracking::AutotrackingDayWindow window, std::shared_ptr<NudgeReceipts> out) {
  out->subsumption = co_await service->subsumeSuggestionsIntoEpoch(std::move(absorbed), std::move(after), asOf,
                                                                    std::move(before), window);
}

Task<void> subsumeIntoSuggestion(Service service, std::vector<std::string> absorbed, std::string selectedId,
                                 Instant start, Instant end, std::shared_ptr<NudgeReceipts> out) {
  out->suggestion = co_await service->subsumeSuggestions(std::move(absorbed), std::move(selectedId), start, end);
}

ProductionTimelinePendingPreview previewOf(PreviewKind kind, std::vector<ProductionTimelinePendingSpan> blocks) {
  ProductionTimelinePendingPreview preview;
  preview.kind = kind;
  if (!blocks.empty()) {
    preview.start = blocks.front().start;
    preview.end = blocks.back().end;
  }
  preview.spans = std::move(blocks);
  return preview;
}

void setPreviewMessage(ProductionTimelinePendingPreview& preview, std::optional<std::string> message) {
  preview.valid = !message;
  preview.message = std::move(message);
}

}  // namespace

// --- Drafts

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

std::pair<std::vector<AutotrackingEpochDraft>, std::vector<AutotrackingEpochDraft>>
ProductionDayTimelineController::epochStructureForNudges(const std::vector<AutotrackingEpochNudge>& nudges,
                                                         const std::optional<AutotrackingEpochDraft>& primaryAfter) const {
  std::vector<AutotrackingEpochDraft> after;
  std::vector<AutotrackingEpochDraft> before;
  for (const auto& nudge : nudges) {
    const auto span = std::find_if(loadedSpans_.begin(), loadedSpans_.end(),
                                   [&nudge](const auto& s) { return s.id == nudge.epochId; });
    if (span == loadedSpans_.end()) throw std::logic_error("A nudged Epoch is not loaded.");
    before.push_back(epochDraftFor(*span));
    if (primaryAfter && primaryAfter->epochId == span->id) {
      after.push_back(*primaryAfter);
    } else {
      after.push_back(epochDraftFor(*span, std::nullopt, span->start + nudge.startShift, span->end + nudge.endShift));
    }
  }
  return {std::move(after), std::move(before)};
}

// --- The Epoch nudge plan

ProductionTimelineEpochNudgePlan ProductionDayTimelineController::epochNudgePlan(const ProductionTimelineSpan& span,
                                                                                 Instant newEnd, Instant newStart,
                                                                                 bool rippleNeighbours) const {
  auto refused = [](std::string message) { return ProductionTimelineEpochNudgePlan{std::move(message), {}}; };
  std::vector<const ProductionTimelineSpan*> epochs;
  for (const auto& loaded : loadedSpans_) {
    if (loaded.isEpoch()) epochs.push_back(&loaded);
  }
  std::stable_sort(epochs.begin(), epochs.end(), [](const auto* a, const auto* b) {
    if (a->start != b->start) return a->start < b->start;
    return a->id < b->id;
  });
  if (!rippleNeighbours) {
    for (const auto* other : epochs) {
      if (other->id != span.id && previewOverlaps(*other, newStart, newEnd)) {
        return refused("The moved or resized Epoch would overlap another Epoch.");
      }
    }
  }
  const Duration startChange = newStart - span.start;
  const Duration endChange = newEnd - span.end;
  std::vector<AutotrackingEpochNudge> nudges;
  if (rippleNeighbours) {
    const auto self = std::find_if(epochs.begin(), epochs.end(), [&span](const auto* e) { return e->id == span.id; });
    const ProductionTimelineSpan* prior = self != epochs.end() && self != epochs.begin() ? *(self - 1) : nullptr;
    const ProductionTimelineSpan* next = self != epochs.end() && self + 1 != epochs.end() ? *(self + 1) : nullptr;
    if (prior) {
      if (prior->end == span.start && startChange != Duration{0}) {
        if (prior->end + startChange - prior->start < kMinimumLength) {
          return refused("The ripple would make the prior Epoch shorter than 5 minutes.");
        }
        nudges.push_back({prior->id, Duration{0}, startChange});
      } else if (newStart < prior->end) {
        return refused("The adjusted Epoch would overlap the prior Epoch.");
      }
    }
    if (next) {
      if (next->start == span.end && endChange != Duration{0}) {
        if (next->end - (next->start + endChange) < kMinimumLength) {
          return refused("The ripple would make the next Epoch shorter than 5 minutes.");
        }
        nudges.push_back({next->id, endChange, Duration{0}});
      } else if (newEnd > next->start) {
        return refused("The adjusted Epoch would overlap the next Epoch.");
      }
    }
  }
  nudges.push_back({span.id, startChange, endChange});
  const auto [after, before] = epochStructureForNudges(nudges);
  if (auto message = structureRefusal(before, after, window())) return refused(std::move(*message));
  return {std::nullopt, std::move(nudges)};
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

// --- Previews

bool ProductionDayTimelineController::isConcealed(const ProductionTimelineSpan& span) const {
  const ProductionTimelinePrivacyState state = privacyFor(span);
  return state.privacyProtected || state.titleHidden;
}

std::optional<ProductionTimelinePendingPreview> ProductionDayTimelineController::pendingPreview() const {
  if (entryPreview_) return createPreview();
  if (boundaryAdjustment_) {
    return boundaryAdjustment_->sharedPair ? sharedBoundaryPreview(*boundaryAdjustment_)
                                           : boundaryPreview(*boundaryAdjustment_);
  }
  if (armedSplitAt_ && selectedIds_.size() == 1) return splitPreview();
  if (canMerge()) return mergePreview();
  return std::nullopt;
}

void ProductionDayTimelineController::updateEntryPreview(const ProductionTimelinePreparedEntryRange& range,
                                                         std::optional<std::string> visualIdentity) {
  const autotracking::AutotrackingDayWindow day = window();
  if (range.start < day.start() || range.end > day.end()) {
    entryPreview_.reset();
  } else {
    ProductionTimelinePendingPreview preview = previewOf(PreviewKind::create, {{range.start, range.end}});
    for (const auto& covered : range.coveredSuggestions) {
      preview.sourceIds.insert(covered.id);
      preview.concealed = preview.concealed || isConcealed(covered);
    }
    setPreviewMessage(preview, range.errorMessage);
    if (!preview.concealed) preview.visualIdentity = visualIdentity.value_or("");
    entryPreview_ = std::move(preview);
  }
  notifyUnlessDisposed();
}

std::optional<ProductionTimelinePendingPreview> ProductionDayTimelineController::createPreview() const {
  ProductionTimelinePendingPreview preview = *entryPreview_;
  if (preview.spans.empty()) return preview;
  const ProductionTimelinePreparedEntryRange range = prepareEntryRange(preview.spans.front().start, preview.spans.front().end);
  preview.sourceIds.clear();
  preview.concealed = false;
  for (const auto& covered : range.coveredSuggestions) {
    preview.sourceIds.insert(covered.id);
    preview.concealed = preview.concealed || isConcealed(covered);
  }
  setPreviewMessage(preview, range.errorMessage);
  if (preview.concealed) preview.visualIdentity.clear();
  return preview;
}

void ProductionDayTimelineController::clearEntryPreview(bool notify) {
  if (!entryPreview_) return;
  entryPreview_.reset();
  if (notify) notifyUnlessDisposed();
}

void ProductionDayTimelineController::clearBoundaryPreview(bool notify) {
  if (!boundaryAdjustment_) return;
  boundaryAdjustment_.reset();
  if (notify) notifyUnlessDisposed();
}

std::optional<ProductionTimelinePendingPreview> ProductionDayTimelineController::splitPreview() const {
  const std::optional<ProductionTimelineSpan> span = singleSelected();
  if (!span || !armedSplitAt_) return std::nullopt;
  const Instant at = *armedSplitAt_;
  ProductionTimelinePendingPreview preview = previewOf(PreviewKind::split, {{span->start, at}, {at, span->end}});
  preview.start = span->start;
  preview.end = span->end;
  preview.sourceIds = {span->id};
  if (!(span->start < at && at < span->end)) setPreviewMessage(preview, "The split must remain inside the selected entry.");
  preview.concealed = isConcealed(*span);
  if (!preview.concealed) preview.visualIdentity = span->visualIdentity;
  return preview;
}

std::optional<ProductionTimelinePendingPreview> ProductionDayTimelineController::mergePreview() const {
  const std::vector<ProductionTimelineSpan> selected = selectedSpans();
  if (selected.empty()) return std::nullopt;
  Instant end = selected.front().end;
  for (const auto& span : selected) end = std::max(end, span.end);
  ProductionTimelinePendingPreview preview = previewOf(PreviewKind::merge, {{selected.front().start, end}});
  std::set<std::string> identities;
  for (const auto& span : selected) {
    preview.sourceIds.insert(span.id);
    preview.concealed = preview.concealed || isConcealed(span);
    identities.insert(span.visualIdentity);
  }
  if (!preview.concealed && identities.size() == 1) preview.visualIdentity = *identities.begin();
  return preview;
}

std::optional<ProductionTimelinePendingPreview> ProductionDayTimelineController::boundaryPreview(
    const ProductionTimelineBoundaryAdjustment& a) const {
  const std::optional<ProductionTimelineSpan> span = spanForInspector(a.spanId);
  if (!span || selectedIds_ != std::vector<std::string>{a.spanId}) return std::nullopt;
  const Instant newStart = span->start + a.startChange;
  const Instant newEnd = span->end + a.endChange;
  const std::vector<ProductionTimelineSpan> candidates =
      subsumptionCandidates(a.endChange > Duration{0}, a.startChange < Duration{0}, newEnd, newStart, *span);
  Instant start = newStart;
  Instant end = newEnd;
  for (const auto& candidate : candidates) {
    start = std::min(start, candidate.start);
    end = std::max(end, candidate.end);
  }
  std::vector<const ProductionTimelineSpan*> affected{&*span};
  for (const auto& candidate : candidates) affected.push_back(&candidate);
  ProductionTimelinePendingPreview preview = previewOf(PreviewKind::boundary, {{start, end}});

  const autotracking::AutotrackingDayWindow day = window();
  std::optional<std::string> message;
  std::vector<ProductionTimelineSpan> nudged;
  const bool move = a.startChange == a.endChange && a.startChange != Duration{0};
  if (move && end - start != span->duration()) {
    message = kMoveMessage;
  } else if (!(start < end) || start < day.start() || end > day.end()) {
    message = "The adjusted time must remain valid and inside the day.";
  } else if (end - start < kMinimumLength) {
    message = "The adjusted time must be at least 5 minutes.";
  } else if (span->isSuggestion()) {
    for (const auto& loaded : loadedSpans_) {
      if (loaded.isEpoch() && previewOverlaps(loaded, start, end)) {
        message = kThroughEpoch;
        break;
      }
    }
  } else {
    ProductionTimelineEpochNudgePlan plan = epochNudgePlan(*span, end, start, a.rippleNeighbours);
    message = plan.message;
    if (!message) {
      std::vector<ProductionTimelinePendingSpan> blocks;
      for (const auto& nudge : plan.nudges) {
        for (const auto& loaded : loadedSpans_) {
          if (loaded.id != nudge.epochId) continue;
          blocks.push_back({loaded.start + nudge.startShift, loaded.end + nudge.endShift});
          nudged.push_back(loaded);
        }
      }
      std::sort(blocks.begin(), blocks.end(), [](const auto& x, const auto& y) { return x.start < y.start; });
      preview = previewOf(PreviewKind::boundary, std::move(blocks));
    }
  }
  for (const auto& extra : nudged) affected.push_back(&extra);
  for (const auto* piece : affected) {
    preview.sourceIds.insert(piece->id);
    preview.concealed = preview.concealed || isConcealed(*piece);
  }
  setPreviewMessage(preview, std::move(message));
  if (!preview.concealed && preview.spans.size() == 1) preview.visualIdentity = span->visualIdentity;
  return preview;
}

// --- Shared boundary

std::optional<std::pair<ProductionTimelineSpan, ProductionTimelineSpan>>
ProductionDayTimelineController::sharedBoundaryPair() const {
  if (selectedIds_.size() != 2 || inspectorConflict_) return std::nullopt;
  const std::vector<ProductionTimelineSpan> selected = selectedSpans();
  if (selected.size() != 2) return std::nullopt;
  const ProductionTimelineSpan& earlier = selected[0];
  const ProductionTimelineSpan& later = selected[1];
  if (!earlier.isEpoch() || !later.isEpoch() || earlier.isRunning || later.isRunning) return std::nullopt;
  if (earlier.end != later.start) return std::nullopt;
  if (earlier.duration() < kMinimumLength || later.duration() < kMinimumLength) return std::nullopt;
  for (const auto& loaded : loadedSpans_) {
    if (loaded.isEpoch() && loaded.id != earlier.id && loaded.id != later.id &&
        previewOverlaps(loaded, earlier.start, later.end)) {
      return std::nullopt;
    }
  }
  return std::pair{earlier, later};
}

bool ProductionDayTimelineController::sameSharedSource(const ProductionTimelineSpan& a, const ProductionTimelineSpan& b) {
  return a.id == b.id && a.start == b.start && a.end == b.end && a.title == b.title && a.body == b.body &&
         a.workspaceId == b.workspaceId && a.isBillable == b.isBillable && a.isRunning == b.isRunning;
}

std::optional<ProductionTimelinePendingPreview> ProductionDayTimelineController::sharedBoundaryPreview(
    const ProductionTimelineBoundaryAdjustment& a) const {
  const auto current = sharedBoundaryPair();
  if (!current || !a.sharedPair) return std::nullopt;
  const auto& [earlier0, later0] = *a.sharedPair;
  const auto& [earlier, later] = *current;
  const Instant boundary = earlier0.end + a.endChange;
  std::optional<std::string> message;
  if (!sameSharedSource(earlier, earlier0) || !sameSharedSource(later, later0)) {
    message = "The selected entries changed. Start the boundary adjustment again.";
  } else if (boundary - earlier.start < kMinimumLength || later.end - boundary < kMinimumLength) {
    message = "Both entries must retain their minimum duration.";
  } else {
    message = structureRefusal({epochDraftFor(earlier0), epochDraftFor(later0)},
                               {epochDraftFor(earlier0, std::nullopt, std::nullopt, boundary),
                                epochDraftFor(later0, std::nullopt, boundary)},
                               window());
  }
  ProductionTimelinePendingPreview preview =
      previewOf(PreviewKind::boundary, {{earlier0.start, boundary}, {boundary, later0.end}});
  preview.sourceIds = {earlier0.id, later0.id};
  setPreviewMessage(preview, std::move(message));
  preview.concealed = isConcealed(earlier0) || isConcealed(later0);
  return preview;
}

// --- Adjustments

void ProductionDayTimelineController::previewBoundaryRange(const std::string& spanId, Instant newEnd, Instant newStart,
                                                           bool clampEdges, bool rippleNeighbours) {
  const std::optional<ProductionTimelineSpan> span = visibleSpan(spanId);
  if (!span) return;
  if (clampEdges && span->isEpoch()) {
    const autotracking::AutotrackingDayWindow day = window();
    if (newEnd == span->end && newStart != span->start) {
      Instant low = day.start();
      for (const auto& other : loadedSpans_) {
        if (other.isEpoch() && other.id != span->id && other.end <= span->start) low = std::max(low, other.end);
      }
      newStart = std::clamp(newStart, std::min(low, span->end - kMinimumLength), span->end - kMinimumLength);
    } else if (newStart == span->start && newEnd != span->end) {
      Instant high = day.end();
      for (const auto& other : loadedSpans_) {
        if (other.isEpoch() && other.id != span->id && other.start >= span->end) high = std::min(high, other.start);
      }
      newEnd = std::clamp(newEnd, span->start + kMinimumLength, std::max(high, span->start + kMinimumLength));
    }
  }
  boundaryAdjustment_ =
      ProductionTimelineBoundaryAdjustment{span->id, newStart - span->start, newEnd - span->end, rippleNeighbours, std::nullopt};
  message_.reset();
  notifyUnlessDisposed();
}

void ProductionDayTimelineController::previewSharedBoundary(Instant at) {
  if (mutationInFlight_ || presetChanging()) return;
  const auto current = sharedBoundaryPair();
  if (!current) return;
  const std::pair<ProductionTimelineSpan, ProductionTimelineSpan> pair =
      boundaryAdjustment_ && boundaryAdjustment_->sharedPair ? *boundaryAdjustment_->sharedPair : *current;
  const auto& [earlier, later] = pair;
  const Instant low = earlier.start + kMinimumLength;
  const Instant clamped = std::clamp(at, low, std::max(low, later.end - kMinimumLength));
  boundaryAdjustment_ = ProductionTimelineBoundaryAdjustment{earlier.id, Duration{0}, clamped - earlier.end, true, pair};
  message_.reset();
  notifyUnlessDisposed();
}

// --- Commits

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::confirmBoundaryPreview() {
  auto self = shared_from_this();
  if (!boundaryAdjustment_) return []() -> Task<std::optional<TimelineUndoCallback>> { co_return std::nullopt; }();
  const ProductionTimelineBoundaryAdjustment adjustment = *boundaryAdjustment_;
  if (adjustment.sharedPair) return runConfirmSharedBoundary(self, adjustment);
  const std::optional<ProductionTimelinePendingPreview> preview = boundaryPreview(adjustment);
  if (!preview || !preview->valid) {
    message_ = preview ? preview->message : std::optional<std::string>("That boundary adjustment is stale.");
    notifyUnlessDisposed();
    return []() -> Task<std::optional<TimelineUndoCallback>> { co_return std::nullopt; }();
  }
  return [](Self c, ProductionTimelineBoundaryAdjustment a) -> Task<std::optional<TimelineUndoCallback>> {
    std::optional<TimelineUndoCallback> undo = co_await c->nudge(a.spanId, a.startChange, a.endChange, a.rippleNeighbours);
    if (undo) c->clearBoundaryPreview(true);
    co_return undo;
  }(self, adjustment);
}

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::nudge(std::string spanId, Duration startChange,
                                                                                 Duration endChange,
                                                                                 bool rippleNeighbours) {
  return runNudge(shared_from_this(), std::move(spanId), startChange, endChange, rippleNeighbours);
}

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::runNudge(Self self, std::string spanId,
                                                                                    Duration startChange,
                                                                                    Duration endChange,
                                                                                    bool rippleNeighbours) {
  const std::optional<ProductionTimelineSpan> span = self->visibleSpan(spanId);
  if (!span || (startChange == Duration{0} && endChange == Duration{0})) co_return std::nullopt;
  const Instant newStart = span->start + startChange;
  const Instant newEnd = span->end + endChange;
  const std::vector<ProductionTimelineSpan> candidates =
      self->subsumptionCandidates(endChange > Duration{0}, startChange < Duration{0}, newEnd, newStart, *span);
  Instant start = newStart;
  Instant end = newEnd;
  std::vector<std::string> absorbed;
  for (const auto& candidate : candidates) {
    start = std::min(start, candidate.start);
    end = std::max(end, candidate.end);
    absorbed.push_back(candidate.id);
  }
  auto refuse = [&self](std::string message) {
    self->message_ = std::move(message);
    self->notifyUnlessDisposed();
  };
  if (startChange == endChange && end - start != span->duration()) {
    refuse(kMoveMessage);
    co_return std::nullopt;
  }
  const autotracking::AutotrackingDayWindow day = self->window();
  if (!(start < end) || start < day.start() || end > day.end()) {
    refuse(span->isSuggestion() ? "The adjusted suggestion must remain inside the day."
                                : "The adjusted Epoch must remain inside the day.");
    co_return std::nullopt;
  }

  Service service = self->reviewService_;
  auto receipts = std::make_shared<NudgeReceipts>();
  std::function<Task<void>()> operation;
  if (span->isEpoch()) {
    const std::optional<std::vector<AutotrackingEpochNudge>> nudges =
        self->validatedEpochNudges(*span, end, start, rippleNeighbours);
    if (!nudges) co_return std::nullopt;
    auto [after, before] = self->epochStructureForNudges(*nudges);
    const Instant asOf = self->operationAsOf();
    if (absorbed.empty()) {
      operation = [service, after, asOf, before, day, receipts]() {
        return replaceStructure(service, after, asOf, before, day, receipts);
      };
    } else {
      operation = [service, absorbed, after, asOf, before, day, receipts]() {
        return subsumeIntoEpoch(service, absorbed, after, asOf, before, day, receipts);
      };
    }
  } else {
    for (const auto& loaded : self->loadedSpans_) {
      if (loaded.isEpoch() && previewOverlaps(loaded, start, end)) {
        refuse(kThroughEpoch);
        co_return std::nullopt;
      }
    }
    operation = [service, absorbed, spanId, start, end, receipts]() {
      return subsumeIntoSuggestion(service, absorbed, spanId, start, end, receipts);
    };
  }
  const std::optional<std::int64_t> generation = co_await self->mutate(std::move(operation));
  if (!generation) co_return std::nullopt;
  if (span->isSuggestion() && !receipts->suggestion) co_return std::nullopt;
  ProductionTimelineLoadOptions options;
  options.reconcileLocalMutation = true;
  co_await self->load(std::move(options));
  if (self->disposed_) co_return std::nullopt;
  self->selectSingle(spanId, false);
  TimelineUndoOperation undo;
  std::string label;
  if (span->isEpoch()) {
    self->selectionNotice_ = absorbed.empty() ? std::string("Epoch boundary adjusted.")
                                              : capturedCount(absorbed.size()) + " absorbed into the Epoch.";
    label = "Adjust Epoch boundary";
    if (receipts->subsumption) {
      const AutotrackingEpochSubsumptionReceipt receipt = *receipts->subsumption;
      undo = [service, receipt]() { return service->restoreEpochSubsumption(receipt); };
    } else if (receipts->structure) {
      const AutotrackingEpochStructureReceipt receipt = *receipts->structure;
      undo = [service, receipt]() { return service->restoreEpochStructure(receipt); };
    }
  } else {
    self->selectionNotice_ = absorbed.empty() ? std::string("Suggestion boundary adjusted.")
                                              : capturedCount(absorbed.size()) + " absorbed.";
    label = "Adjust suggestion boundary";
    const AutotrackingSuggestionSubsumptionReceipt receipt = *receipts->suggestion;
    undo = [service, receipt]() { return service->restoreSuggestionSubsumption(receipt); };
  }
  self->notifyUnlessDisposed();
  if (!undo) co_return std::nullopt;
  co_return self->registerUndo(std::move(label), std::move(undo), *generation);
}

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::runConfirmSharedBoundary(
    Self self, ProductionTimelineBoundaryAdjustment adjustment) {
  const std::optional<ProductionTimelinePendingPreview> preview = self->sharedBoundaryPreview(adjustment);
  if (!preview || !preview->valid) {
    self->message_ = preview ? preview->message : std::optional<std::string>("The shared boundary is no longer selected.");
    self->notifyUnlessDisposed();
    co_return std::nullopt;
  }
  if (adjustment.endChange == Duration{0}) {
    self->clearBoundaryPreview(true);
    co_return std::nullopt;
  }
  const auto& [earlier, later] = *adjustment.sharedPair;
  const Instant boundary = earlier.end + adjustment.endChange;
  const std::vector<AutotrackingEpochDraft> after{epochDraftFor(earlier, std::nullopt, std::nullopt, boundary),
                                                  epochDraftFor(later, std::nullopt, boundary)};
  const std::vector<AutotrackingEpochDraft> before{epochDraftFor(earlier), epochDraftFor(later)};
  Service service = self->reviewService_;
  auto receipts = std::make_shared<NudgeReceipts>();
  const Instant asOf = self->operationAsOf();
  const autotracking::AutotrackingDayWindow day = self->window();
  std::function<Task<void>()> operation = [service, after, asOf, before, day, receipts]() {
    return replaceStructure(service, after, asOf, before, day, receipts);
  };
  const std::optional<std::int64_t> generation = co_await self->mutate(std::move(operation));
  if (!generation || !receipts->structure) co_return std::nullopt;
  self->clearBoundaryPreview(false);
  ProductionTimelineLoadOptions options;
  options.reconcileLocalMutation = true;
  co_await self->load(std::move(options));
  const AutotrackingEpochStructureReceipt receipt = *receipts->structure;
  TimelineUndoOperation undo = [service, receipt]() { return service->restoreEpochStructure(receipt); };
  co_return self->registerUndo("Adjust shared boundary", std::move(undo), *generation);
}

}  // namespace qv
