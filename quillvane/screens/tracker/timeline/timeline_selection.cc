// The selection half of ProductionDayTimelineController, and the pure rules
// it shares with the reload.
#include "quillvane/screens/tracker/timeline/timeline_selection.h"

#include <algorithm>
#include <functional>
#include <set>

#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"

namespace qv {

namespace {

using std::chrono::seconds;

constexpr Duration kMinimumPiece = seconds(300);
constexpr Duration kSplitReach = seconds(360);

const char* const kCombineSuggestionNotice =
    "Suggestions cannot be combined with authoritative Epochs. Clear the Epoch selection first.";
const char* const kCombineEpochNotice =
    "Authoritative Epochs cannot be combined with suggestions. Clear the suggestion selection first.";
const char* const kMixedRangeNotice = "A range cannot mix suggestions with authoritative Epochs. Select one kind at a time.";
const char* const kSplitSelectionNotice = "Select one suggestion with a captured boundary to split it.";
const char* const kSplitBoundaryNotice =
    "Split near a captured boundary marker (within 6 minutes). Arbitrary capture cuts are not persisted.";
const char* const kSplitPieceNotice = "Each resulting Epoch must be at least 5 minutes.";

bool sharesAtom(const std::set<std::string>& a, const std::set<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&b](const std::string& atom) { return b.contains(atom); });
}

bool includesAll(const std::set<std::string>& outer, const std::set<std::string>& inner) {
  return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
}

std::vector<ProductionTimelineSpan> sortedByStart(std::vector<ProductionTimelineSpan> spans) {
  std::stable_sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  return spans;
}

std::set<std::string> asSet(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

}  // namespace

// --- Pure rules

ProductionTimelineLineageReconciliation reconcileTimelineLineage(
    const std::vector<std::pair<std::string, ProductionTimelineSpan>>& previous,
    const std::vector<ProductionTimelineSpan>& refreshed) {
  ProductionTimelineLineageReconciliation result;
  if (previous.empty()) return result;
  auto setReason = [&result](ProductionTimelineInspectorConflictReason reason) {
    if (!result.reason) result.reason = reason;
  };
  for (const auto& [key, old] : previous) {
    const std::set<std::string> oldAtoms = old.lineageAtoms();
    std::vector<const ProductionTimelineSpan*> continuation;
    std::vector<const ProductionTimelineSpan*> sameLineage;
    std::vector<const ProductionTimelineSpan*> overlapping;
    for (const auto& span : refreshed) {
      if (span.kind != old.kind) continue;
      const std::set<std::string> atoms = span.lineageAtoms();
      if (span.id == old.id && span.isRunning && old.isRunning && includesAll(atoms, oldAtoms)) {
        continuation.push_back(&span);
      }
      if (atoms == oldAtoms) sameLineage.push_back(&span);
      if (sharesAtom(atoms, oldAtoms)) overlapping.push_back(&span);
    }
    const std::vector<const ProductionTimelineSpan*>* followed =
        continuation.size() == 1 ? &continuation : sameLineage.size() == 1 ? &sameLineage : nullptr;
    if (followed) {
      result.idMap[key] = followed->front()->id;
      result.refreshedIds.insert(followed->front()->id);
      continue;
    }
    for (const auto* span : overlapping) result.refreshedIds.insert(span->id);
    if (sameLineage.size() > 1 || overlapping.size() > 1) {
      setReason(ProductionTimelineInspectorConflictReason::split);
    } else if (overlapping.size() == 1) {
      const std::set<std::string> atoms = overlapping.front()->lineageAtoms();
      const auto sharing = std::count_if(previous.begin(), previous.end(), [&atoms](const auto& entry) {
        return sharesAtom(entry.second.lineageAtoms(), atoms);
      });
      if (sharing <= 1) {
        result.idMap[key] = overlapping.front()->id;
        setReason(ProductionTimelineInspectorConflictReason::regrouped);
      } else {
        setReason(ProductionTimelineInspectorConflictReason::merged);
      }
    } else {
      setReason(ProductionTimelineInspectorConflictReason::removed);
    }
  }
  std::set<std::string> targets;
  for (const auto& [key, id] : result.idMap) {
    if (!targets.insert(id).second) result.reason = ProductionTimelineInspectorConflictReason::merged;
  }
  return result;
}

ProductionTimelineInspectorDraft mergeRefreshedInspectorDraft(const ProductionTimelineInspectorDraft& draft,
                                                              const ProductionTimelineSpan& span) {
  using Field = ProductionTimelineInspectorField;
  ProductionTimelineInspectorDraft merged = draft;
  merged.sourceId = span.id;
  if (!draft.dirty(Field::start)) merged.start = span.start;
  if (!draft.dirty(Field::end)) merged.end = span.end;
  if (!draft.dirty(Field::title)) merged.title = span.title;
  if (!draft.dirty(Field::body)) merged.body = span.body;
  if (!draft.dirty(Field::project)) merged.project = span.project.value_or("");
  if (!draft.dirty(Field::workspace)) merged.workspaceId = span.workspaceId;
  if (!draft.dirty(Field::billable)) merged.isBillable = span.isBillable;
  return merged;
}

bool canSplitTimelineSpan(const ProductionTimelineSpan& span) {
  if (span.isRunning) return false;
  if (span.isSuggestion()) {
    return std::any_of(span.boundaries.begin(), span.boundaries.end(),
                       [&span](Instant boundary) { return span.start < boundary && boundary < span.end; });
  }
  return span.duration() >= 2 * kMinimumPiece;
}

bool supportsTimelineSplitBoundary(const std::optional<ProductionTimelineSpan>& span, Instant at) {
  if (!span || !canSplitTimelineSpan(*span)) return false;
  if (span->isSuggestion()) {
    return span->start < at && at < span->end &&
           std::find(span->boundaries.begin(), span->boundaries.end(), at) != span->boundaries.end();
  }
  return at >= span->start + kMinimumPiece && at <= span->end - kMinimumPiece;
}

bool canMergeTimelineSelection(const std::vector<ProductionTimelineSpan>& spans, const std::set<std::string>& ids) {
  if (ids.size() < 2) return false;
  const std::vector<ProductionTimelineSpan> sorted = sortedByStart(spans);
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (ids.contains(sorted[i].id)) indices.push_back(i);
  }
  if (indices.size() != ids.size()) return false;
  const ProductionTimelineSpan& first = sorted[indices.front()];
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const ProductionTimelineSpan& span = sorted[indices[k]];
    if (span.isRunning || span.kind != first.kind) return false;
    if (k == 0) continue;
    const ProductionTimelineSpan& previous = sorted[indices[k - 1]];
    if (indices[k] != indices[k - 1] + 1 || span.sourceStart() < previous.sourceEnd()) return false;
  }
  return true;
}

// --- Lookup

std::optional<ProductionTimelineSpan> ProductionDayTimelineController::visibleSpan(const std::string& id) const {
  if (const ProductionTimelineSpan* span = findVisibleSpan(id)) return *span;
  return std::nullopt;
}

std::optional<ProductionTimelineSpan> ProductionDayTimelineController::spanForInspector(const std::string& id) const {
  if (inspectorConflict_) {
    if (auto frozen = conflictSpans_.find(id); frozen != conflictSpans_.end()) return frozen->second;
  }
  return visibleSpan(id);
}

bool ProductionDayTimelineController::isSelected(const std::string& id) const {
  return std::find(selectedIds_.begin(), selectedIds_.end(), id) != selectedIds_.end();
}

std::optional<ProductionTimelineSpan> ProductionDayTimelineController::singleSelected() const {
  if (selectedIds_.size() != 1) return std::nullopt;
  return spanForInspector(selectedIds_.front());
}

std::vector<const ProductionTimelineSpan*> ProductionDayTimelineController::selectedSpanPointers() const {
  std::vector<const ProductionTimelineSpan*> selected;
  selected.reserve(selectedIds_.size());
  for (const auto& id : selectedIds_) {
    const ProductionTimelineSpan* span = nullptr;
    if (inspectorConflict_) {
      if (auto frozen = conflictSpans_.find(id); frozen != conflictSpans_.end()) span = &frozen->second;
    }
    if (!span) span = findVisibleSpan(id);
    if (span) selected.push_back(span);
  }
  std::stable_sort(selected.begin(), selected.end(), [](const auto* a, const auto* b) { return a->start < b->start; });
  return selected;
}

std::vector<ProductionTimelineSpan> ProductionDayTimelineController::selectedSpans() const {
  std::vector<ProductionTimelineSpan> selected;
  for (const ProductionTimelineSpan* span : selectedSpanPointers()) selected.push_back(*span);
  return selected;
}

// --- Selection changes

void ProductionDayTimelineController::resetSplitAndNotice() {
  armedSplitAt_.reset();
  splitMode_ = false;
  selectionNotice_.reset();
}

void ProductionDayTimelineController::closeConflict() {
  inspectorConflict_.reset();
  conflictSpans_.clear();
  conflictCanMerge_ = false;
}

void ProductionDayTimelineController::releaseInspectorConflictFor(const std::vector<std::string>& ids) {
  if (!inspectorConflict_ || asSet(ids) == inspectorConflict_->previousIds) return;
  closeConflict();
  inspectorDraft_.reset();
  ++inspectorRevision_;
}

void ProductionDayTimelineController::selectSingle(const std::string& id, bool notify) {
  boundaryAdjustment_.reset();
  if (asSet(selectedIds_) != std::set<std::string>{id}) message_.reset();
  releaseInspectorConflictFor({id});
  selectedIds_ = {id};
  selectionAnchorId_ = id;
  resetSplitAndNotice();
  if (notify) notifyUnlessDisposed();
}

void ProductionDayTimelineController::toggleSelection(const std::string& id) {
  boundaryAdjustment_.reset();
  const std::optional<ProductionTimelineSpan> clicked = visibleSpan(id);
  if (!clicked) return;
  for (const auto& span : selectedSpans()) {
    if (span.kind == clicked->kind) continue;
    selectionNotice_ = clicked->isSuggestion() ? kCombineSuggestionNotice : kCombineEpochNotice;
    notifyUnlessDisposed();
    return;
  }
  std::vector<std::string> next = selectedIds_;
  if (auto found = std::find(next.begin(), next.end(), id); found != next.end()) {
    next.erase(found);
  } else {
    next.push_back(id);
  }
  releaseInspectorConflictFor(next);
  selectedIds_ = std::move(next);
  selectionAnchorId_ = id;
  resetSplitAndNotice();
  notifyUnlessDisposed();
}

void ProductionDayTimelineController::rangeSelect(const std::string& id) {
  boundaryAdjustment_.reset();
  const std::vector<ProductionTimelineSpan> visible = sortedByStart(spans());
  const std::string anchor = selectionAnchorId_.value_or(id);
  auto indexOf = [&visible](const std::string& wanted) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < visible.size(); ++i) {
      if (visible[i].id == wanted) return i;
    }
    return std::nullopt;
  };
  const std::optional<std::size_t> anchorIndex = indexOf(anchor);
  const std::optional<std::size_t> clickedIndex = indexOf(id);
  if (!anchorIndex || !clickedIndex) {
    selectSingle(id);
    return;
  }
  const std::size_t low = std::min(*anchorIndex, *clickedIndex);
  const std::size_t high = std::max(*anchorIndex, *clickedIndex);
  std::vector<std::string> range;
  for (std::size_t i = low; i <= high; ++i) {
    if (visible[i].kind != visible[low].kind) {
      selectionNotice_ = kMixedRangeNotice;
      notifyUnlessDisposed();
      return;
    }
    range.push_back(visible[i].id);
  }
  releaseInspectorConflictFor(range);
  selectedIds_ = std::move(range);
  resetSplitAndNotice();
  notifyUnlessDisposed();
}

void ProductionDayTimelineController::clearSelection() {
  boundaryAdjustment_.reset();
  releaseInspectorConflictFor({});
  selectedIds_.clear();
  selectionAnchorId_.reset();
  resetSplitAndNotice();
  notifyUnlessDisposed();
}

void ProductionDayTimelineController::restoreSelection(const std::vector<std::string>& ids,
                                                       const std::optional<std::string>& anchorId) {
  boundaryAdjustment_.reset();
  std::vector<std::string> kept;
  for (const auto& id : ids) {
    if (visibleSpan(id) && std::find(kept.begin(), kept.end(), id) == kept.end()) kept.push_back(id);
  }
  releaseInspectorConflictFor(kept);
  selectedIds_ = kept;
  if (anchorId && isSelected(*anchorId)) {
    selectionAnchorId_ = anchorId;
  } else if (!kept.empty()) {
    selectionAnchorId_ = kept.front();
  } else {
    selectionAnchorId_.reset();
  }
  resetSplitAndNotice();
  notifyUnlessDisposed();
}

// --- Eligibility

bool ProductionDayTimelineController::canMergeSpans(const std::vector<const ProductionTimelineSpan*>& selected) const {
  if (selected.size() < 2) return false;
  for (const ProductionTimelineSpan* span : selected) {
    if (span->isRunning || span->kind != selected.front()->kind) return false;
  }
  // The loaded spans are kept in start order (equal starts in loaded order),
  // so the selection is a run of neighbours exactly when its positions there
  // follow one another; a span the workspace filter hides still sits between.
  using SpanPointer = const ProductionTimelineSpan*;
  const SpanPointer first = loadedSpans_.data();
  const SpanPointer last = first + loadedSpans_.size();
  std::vector<std::pair<std::size_t, const ProductionTimelineSpan*>> positions;
  positions.reserve(selected.size());
  for (const ProductionTimelineSpan* span : selected) {
    const ProductionTimelineSpan* loaded = nullptr;
    if (std::less_equal<SpanPointer>()(first, span) && std::less<SpanPointer>()(span, last)) {
      loaded = span;
    } else {
      const auto found = std::find_if(loadedSpans_.begin(), loadedSpans_.end(),
                                      [span](const auto& candidate) { return candidate.id == span->id; });
      if (found != loadedSpans_.end()) loaded = &*found;
    }
    if (!loaded) return false;
    positions.emplace_back(static_cast<std::size_t>(loaded - first), span);
  }
  std::sort(positions.begin(), positions.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t k = 1; k < positions.size(); ++k) {
    if (positions[k].first != positions[k - 1].first + 1) return false;
    const ProductionTimelineSpan& previous = *positions[k - 1].second;
    const ProductionTimelineSpan& next = *positions[k].second;
    if (next.sourceStart() < previous.sourceEnd() || next.start < previous.end) return false;
  }
  return true;
}

bool ProductionDayTimelineController::canMerge() const {
  if (inspectorConflict_) return conflictCanMerge_;
  return canMergeSpans(selectedSpanPointers());
}

bool ProductionDayTimelineController::canEnterSplit() const {
  const auto single = singleSelected();
  return single && canSplitTimelineSpan(*single);
}

ProductionTimelineInspectorMode ProductionDayTimelineController::inspectorMode() const {
  if (splitMode_ && canEnterSplit()) return ProductionTimelineInspectorMode::split;
  if (selectedIds_.size() < 2) return ProductionTimelineInspectorMode::edit;
  if (canMerge()) return ProductionTimelineInspectorMode::merge;
  return ProductionTimelineInspectorMode::selectionGuidance;
}

// --- Split arming

bool ProductionDayTimelineController::enterSplitMode(std::optional<Instant> near) {
  if (!canEnterSplit()) {
    selectionNotice_ = kSplitSelectionNotice;
    notifyUnlessDisposed();
    return false;
  }
  splitMode_ = true;
  armedSplitAt_.reset();
  selectionNotice_.reset();
  if (near) {
    armSplitAtInternal(*near, false);
    // A tap that enters split mode chose nothing yet: a point out of reach
    // opens the chooser unarmed, without the error a chosen point earns.
    if (!armedSplitAt_) selectionNotice_.reset();
  }
  notifyUnlessDisposed();
  return true;
}

void ProductionDayTimelineController::armSplitAt(Instant at) {
  if (canEnterSplit()) splitMode_ = true;
  armSplitAtInternal(at, true);
}

void ProductionDayTimelineController::armSplitAtInternal(Instant at, bool notify) {
  const auto single = singleSelected();
  if (!single || !canSplitTimelineSpan(*single)) return;
  if (single->isSuggestion()) {
    std::optional<Instant> nearest;
    for (Instant boundary : single->boundaries) {
      const auto distance = std::chrono::abs(boundary - at);
      if (!nearest || distance < std::chrono::abs(*nearest - at)) nearest = boundary;
    }
    if (nearest && std::chrono::abs(*nearest - at) <= kSplitReach) {
      armedSplitAt_ = nearest;
      selectionNotice_.reset();
    } else {
      armedSplitAt_.reset();
      selectionNotice_ = kSplitBoundaryNotice;
    }
  } else if (at < single->start + kMinimumPiece || at > single->end - kMinimumPiece) {
    armedSplitAt_.reset();
    selectionNotice_ = kSplitPieceNotice;
  } else {
    armedSplitAt_ = at;
    selectionNotice_.reset();
  }
  if (notify) notifyUnlessDisposed();
}

bool ProductionDayTimelineController::cancelArmedSplit() {
  if (!splitMode_) return false;
  resetSplitAndNotice();
  notifyUnlessDisposed();
  return true;
}

void ProductionDayTimelineController::clearStaleSplitState() {
  const auto single = singleSelected();
  if (splitMode_ && single && canSplitTimelineSpan(*single)) {
    if (armedSplitAt_ && !supportsTimelineSplitBoundary(single, *armedSplitAt_)) armedSplitAt_.reset();
    return;
  }
  splitMode_ = false;
  armedSplitAt_.reset();
}

// --- Inspector draft and conflict

void ProductionDayTimelineController::setInspectorDraft(std::optional<ProductionTimelineInspectorDraft> draft) {
  inspectorDraft_ = std::move(draft);
}

void ProductionDayTimelineController::clearInspectorDraft(const std::optional<std::string>& sourceId) {
  if (sourceId && (!inspectorDraft_ || inspectorDraft_->sourceId != *sourceId)) return;
  inspectorDraft_.reset();
}

void ProductionDayTimelineController::keepInspectorDraft() {
  if (!inspectorConflict_ || inspectorConflict_->acknowledged) return;
  inspectorConflict_ = inspectorConflict_->copyWith(true);
  notifyUnlessDisposed();
}

void ProductionDayTimelineController::useRefreshedInspectorSource() {
  if (!inspectorConflict_) return;
  const std::set<std::string> refreshed = inspectorConflict_->refreshedIds;
  closeConflict();
  inspectorDraft_.reset();
  ++inspectorRevision_;
  boundaryAdjustment_.reset();
  std::vector<std::string> next;
  for (const auto& span : loadedSpans_) {
    if (refreshed.contains(span.id) && std::find(next.begin(), next.end(), span.id) == next.end()) {
      next.push_back(span.id);
    }
  }
  selectedIds_ = std::move(next);
  if (!selectionAnchorId_ || !isSelected(*selectionAnchorId_)) {
    selectionAnchorId_ = selectedIds_.empty() ? std::nullopt : std::optional(selectedIds_.front());
  }
  clearStaleSplitState();
  notifyUnlessDisposed();
}

}  // namespace qv
