#include "quillvane/services/autotracking/review/suggestion_structure.h"

#include <algorithm>
#include <exception>
#include <set>

#include "base/async/clock.h"
#include "base/ids/uuid.h"
#include "quillvane/services/autotracking/review/review_operation_helpers.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/autotracking/review/structure_branches.h"
#include "quillvane/services/autotracking/review/suggestion_identity.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

constexpr const char* kStaleSuggestion = "The suggestion is stale. Refresh and try again.";
constexpr const char* kOccupiedByEpoch = "An Epoch now occupies the merged suggestion. Undo its change first.";
constexpr auto kUnconfirmedGap = std::chrono::seconds(300);

bool isPending(const AutotrackingStoredSuggestion& decision) { return !decision.accepted() && !decision.dismissed(); }

bool overlapsCommitted(const AutotrackingCommittedSpans& committed, Instant asOf, Instant start, Instant end) {
  return std::any_of(committed.begin(), committed.end(), [&](const AutotrackingCommittedSpan& span) {
    return span.start < end && span.end.value_or(asOf) > start;
  });
}

AutotrackingContributionSourceWindow frameWindow(const AutotrackingStoredSuggestion& decision) {
  return {autotrackingFrameStart(decision), autotrackingFrameEnd(decision)};
}

const AutotrackingReviewSpan* spanOf(const std::vector<AutotrackingReviewSpan>& spans, const std::string& id) {
  for (const AutotrackingReviewSpan& span : spans) {
    if (span.id == id) return &span;
  }
  return nullptr;
}

bool sameShownSuggestion(const AutotrackingReviewSpan& a, const AutotrackingReviewSpan& b) {
  return a.id == b.id && a.sourceSessionId == b.sourceSessionId && a.start == b.start && a.end == b.end &&
         a.isRunning == b.isRunning;
}

// Stores the operation; when that fails, the engine's change is taken back
// before the error passes on, so both sides stay as they were.
Task<void> storeOrTakeBack(SqliteAutotrackingReviewStore& store, AutotrackingContributionOperation operation,
                           AutotrackingReviewUndoAction sourceUndo) {
  std::exception_ptr failure;
  try {
    store.putContributionOperation(operation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (sourceUndo) co_await sourceUndo();
    std::rethrow_exception(failure);
  }
}

std::string joined(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) text += (text.empty() ? "" : "_") + id;
  return text;
}

}  // namespace

Instant autotrackingFrameStart(const AutotrackingStoredSuggestion& decision) {
  return decision.fragmentStartAt().value_or(decision.sourceStartAt());
}

Instant autotrackingFrameEnd(const AutotrackingStoredSuggestion& decision) {
  return decision.fragmentEndAt().value_or(decision.sourceEndAt());
}

AutotrackingStoredSuggestion autotrackingMappingOnFrame(const AutotrackingStoredSuggestion& decision) {
  const Instant frameStart = autotrackingFrameStart(decision);
  const Instant frameEnd = autotrackingFrameEnd(decision);
  // The source start is fixed at construction: restate it through the document.
  Json document = decision.toJson();
  document["sourceStartAt"] = reviewInstantText(frameStart);
  document["sourceEndAt"] = reviewInstantText(frameEnd);
  document["startNudgeMicros"] = (autotrackingMappedStart(decision) - frameStart).count();
  document["endNudgeMicros"] = (autotrackingMappedEnd(decision) - frameEnd).count();
  return AutotrackingStoredSuggestion::fromJson(document);
}

std::string autotrackingMergeCorrectionId(const std::string& profileId, const std::string& name, Instant at) {
  return autotrackingDerivedId("quillvane:autotracking-correction:" + profileId + ":contribution-merge:" + name + ":" +
                               std::to_string(at.micros()));
}

// --- Shared by the structure edits

bool AutotrackingReviewService::isCurrentForEdit(const std::string& suggestionId) const {
  const AutotrackingReviewState& published = state_.value();
  return autotrackingIsCurrentSuggestion(loadedInterpretation_, source_->reviewInterpretation(), published.status,
                                         published.suggestions, suggestionId);
}

AutotrackingStoredSuggestionMap AutotrackingReviewService::editableDecisions(const AutotrackingIdSet& suggestionIds) {
  return autotrackingReadCurrentDecisions(currentDecisions_, *store_, suggestionIds);
}

std::string AutotrackingReviewService::correctionId(const std::string& name, Instant at) const {
  return autotrackingMergeCorrectionId(profileId_, name, at);
}

Task<std::vector<QuillvaneAutotrackingMergeSuggestion>> AutotrackingReviewService::resolveStructuralSourceFrames(
    std::vector<AutotrackingStoredSuggestion> decisions, Instant asOf, AutotrackingCommittedSpans committed,
    AutotrackingDayWindow window, bool allowRunning) {
  const AutotrackingSanitizedReviewSnapshot snapshot = co_await source_->materialize(asOf, committed, window, {});
  checkActive();
  std::vector<QuillvaneAutotrackingMergeSuggestion> frames;
  for (const AutotrackingStoredSuggestion& decision : decisions) {
    const Instant frameStart = autotrackingFrameStart(decision);
    const Instant frameEnd = autotrackingFrameEnd(decision);
    const AutotrackingSanitizedSuggestion* found = nullptr;
    int candidates = 0;
    for (const AutotrackingSanitizedSuggestion& candidate : snapshot.suggestions) {
      if (candidate.startAt > frameStart || candidate.endAt < frameEnd) continue;
      if (candidate.isRunning && !allowRunning) continue;
      if (!sameCapturedFragmentSource(decision, candidate.coverageSource())) continue;
      found = &candidate;
      ++candidates;
    }
    if (candidates != 1) throw tracking::StateError(kStaleSuggestion);
    frames.push_back({found->sourceSessionId, found->startAt, found->endAt});
  }
  co_return frames;
}

std::vector<std::string> AutotrackingReviewService::sourceOperationIds(
    const std::vector<AutotrackingStoredSuggestion>& decisions, Instant start, Instant end) {
  const AutotrackingContributionOperations operations = store_->readContributionOperationsInWindow(start, end);
  const std::string interpretation = source_->reviewInterpretation();
  std::vector<std::string> ids;
  for (const AutotrackingStoredSuggestion& decision : decisions) {
    const AutotrackingContributionOperation* branch =
        autotrackingReviewBranchForBounds(autotrackingFrameStart(decision), autotrackingFrameEnd(decision), operations,
                                          decision.isRunning(), decision.sourceCoverage(), interpretation);
    if (branch && std::find(ids.begin(), ids.end(), branch->operationId) == ids.end()) {
      ids.push_back(branch->operationId);
    }
  }
  return ids;
}

// --- Split

Task<void> AutotrackingReviewService::splitSuggestion(std::string suggestionId, Instant splitAt,
                                                      UndoActionCallback onUndo) {
  std::shared_ptr<AutotrackingReviewService> self = shared_from_this();
  std::function<Task<void>()> body = [self, suggestionId, splitAt, onUndo] {
    return self->splitInOperation(suggestionId, splitAt, onUndo);
  };
  co_await serial(std::move(body), AutotrackingSerialOptions{.coherentSource = true});
}

Task<void> AutotrackingReviewService::splitInOperation(std::string suggestionId, Instant splitAt,
                                                       UndoActionCallback onUndo) {
  const AutotrackingStoredSuggestionMap decisions = editableDecisions({suggestionId});
  const AutotrackingStoredSuggestion* found = decisions.find(suggestionId);
  if (!found || !isPending(*found)) throw tracking::StateError("Pending suggestion not found.");
  const AutotrackingStoredSuggestion decision = *found;
  if (!isCurrentForEdit(suggestionId)) throw tracking::StateError(kStaleSuggestion);
  const std::vector<Instant>& boundaries = decision.boundaries();
  if (std::find(boundaries.begin(), boundaries.end(), splitAt) == boundaries.end()) {
    throw tracking::ArgumentError("Split must use a captured object boundary.");
  }
  const std::string operationId = generateUuidV4();
  const AutotrackingDayWindow window = *state_.value().window;
  const Instant asOf = *state_.value().asOf;
  const Instant frameStart = autotrackingFrameStart(decision);
  const Instant frameEnd = autotrackingFrameEnd(decision);
  if (!(frameStart < splitAt && splitAt < frameEnd)) {
    throw tracking::ArgumentError("Split must be inside the selected structural piece.");
  }
  const AutotrackingCommittedSpans committed = co_await gateway_->readCommittedTime(asOf, window.start(), window.end());
  checkActive();
  const std::vector<AutotrackingStoredSuggestion> splitting{decision};
  const std::vector<QuillvaneAutotrackingMergeSuggestion> frames =
      co_await resolveStructuralSourceFrames(splitting, asOf, committed, window, true);
  const std::vector<std::string> operationIds = sourceOperationIds(splitting, frameStart, frameEnd);

  const Instant createdAt = state_.value().asOf.value_or(SystemClock::instance().now());
  AutotrackingReviewUndoAction sourceUndo =
      co_await source_->splitSuggestion(splitAt, operationId, createdAt, frames.front().sessionId);

  AutotrackingContributionOperation operation;
  operation.operationId = operationId;
  operation.kind = AutotrackingContributionOperationKind::split;
  operation.sourceSuggestionIds = {suggestionId};
  operation.sourceStartAt = frameStart;
  operation.sourceEndAt = frameEnd;
  operation.sourceWindows = {frameWindow(decision)};
  operation.resultWindows = {{frameStart, splitAt}, {splitAt, frameEnd}};
  operation.reviewInterpretation = source_->reviewInterpretation();
  operation.splitSource = autotrackingMappingOnFrame(decision);
  operation.sourceCoverage = clipAutotrackingCapturedCoverage(decision.sourceCoverage(), frameStart, frameEnd);
  operation.sourceOperationIds = operationIds;
  co_await storeOrTakeBack(*store_, operation, sourceUndo);
  if (sourceUndo && onUndo) {
    StructureUndo undo{operationId, frameStart, frameEnd, std::move(sourceUndo), std::nullopt};
    std::weak_ptr<AutotrackingReviewService> weak = weak_from_this();
    onUndo([weak, undo] { return runStructureUndo(weak, undo); });
  }
}

// --- Merge

Task<void> AutotrackingReviewService::mergeSuggestions(std::vector<std::string> suggestionIds, bool largeGapConfirmed,
                                                       UndoActionCallback onUndo) {
  std::shared_ptr<AutotrackingReviewService> self = shared_from_this();
  std::function<Task<void>()> body = [self, suggestionIds, largeGapConfirmed, onUndo] {
    return self->mergeInOperation(suggestionIds, largeGapConfirmed, onUndo);
  };
  co_await serial(std::move(body), AutotrackingSerialOptions{.coherentSource = true});
}

Task<void> AutotrackingReviewService::mergeInOperation(std::vector<std::string> suggestionIds,
                                                       bool largeGapConfirmed, UndoActionCallback onUndo) {
  const std::set<std::string> distinct(suggestionIds.begin(), suggestionIds.end());
  if (suggestionIds.size() < 2 || distinct.size() != suggestionIds.size()) {
    throw tracking::ArgumentError("At least two distinct pending suggestions are required.");
  }
  const AutotrackingReviewState published = state_.value();
  if (published.status != AutotrackingReviewLoadStatus::ready || !published.window || !published.asOf) {
    throw tracking::StateError("Refresh the selected day before merging.");
  }
  const AutotrackingDayWindow window = *published.window;
  const Instant asOf = *published.asOf;

  const AutotrackingStoredSuggestionMap stored = editableDecisions(distinct);
  std::vector<AutotrackingStoredSuggestion> members;
  for (const std::string& id : suggestionIds) {
    const AutotrackingStoredSuggestion* decision = stored.find(id);
    if (!decision || !isPending(*decision)) throw tracking::StateError("Every selected pending suggestion is required.");
    members.push_back(*decision);
  }

  std::vector<AutotrackingReviewSpan> ordered = published.suggestions;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const AutotrackingReviewSpan& a, const AutotrackingReviewSpan& b) { return a.start < b.start; });
  std::vector<std::size_t> positions;
  for (const std::string& id : suggestionIds) {
    auto at = std::find_if(ordered.begin(), ordered.end(), [&](const AutotrackingReviewSpan& s) { return s.id == id; });
    if (at == ordered.end()) throw tracking::StateError("Every selected suggestion must still be current.");
    positions.push_back(static_cast<std::size_t>(at - ordered.begin()));
  }
  Duration uncovered{0};
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (positions[i] != positions[i - 1] + 1) {
      throw tracking::ArgumentError("Only a contiguous chronological suggestion run can merge.");
    }
    const AutotrackingStoredSuggestion& previous = members[i - 1];
    const AutotrackingStoredSuggestion& current = members[i];
    const bool framesInOrder = autotrackingFrameStart(previous) < autotrackingFrameStart(current) &&
                               autotrackingFrameEnd(previous) <= autotrackingFrameStart(current);
    if (!framesInOrder || autotrackingMappedEnd(previous) > autotrackingMappedStart(current)) {
      throw tracking::ArgumentError("Overlapping suggestions must be adjusted or dismissed, not merged.");
    }
    uncovered += autotrackingMappedStart(current) - autotrackingMappedEnd(previous);
  }

  const Instant rangeStart = autotrackingFrameStart(members.front());
  const Instant rangeEnd = autotrackingFrameEnd(members.back());
  const AutotrackingCommittedSpans committed = co_await gateway_->readCommittedTime(asOf, window.start(), window.end());
  checkActive();
  if (overlapsCommitted(committed, asOf, rangeStart, rangeEnd)) {
    throw tracking::ArgumentError("Authoritative Epochs cannot be included in a suggestion merge.");
  }

  const std::shared_ptr<const AutotrackingReviewState> loaded = co_await loadDayInOperation(asOf, window);
  const AutotrackingReviewState& reloaded = *loaded;
  for (const std::string& id : suggestionIds) {
    const AutotrackingReviewSpan* before = spanOf(published.suggestions, id);
    const AutotrackingReviewSpan* after = spanOf(reloaded.suggestions, id);
    if (!after || !sameShownSuggestion(*before, *after)) throw tracking::StateError(kStaleSuggestion);
  }
  for (const AutotrackingReviewSpan& span : reloaded.suggestions) {
    if (spanOf(published.suggestions, span.id) || distinct.contains(span.id)) continue;
    if (span.start < rangeEnd && span.end > rangeStart) {
      throw tracking::ArgumentError("Only a contiguous visible suggestion run can merge.");
    }
  }
  requireNoClaimedCoverageBetween(distinct, rangeStart, rangeEnd);
  if (uncovered > kUnconfirmedGap && !largeGapConfirmed) {
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(uncovered).count();
    throw tracking::StateError("Merging across " + std::to_string(minutes) +
                               " minutes of uncovered time requires explicit confirmation.");
  }

  const std::vector<QuillvaneAutotrackingMergeSuggestion> frames =
      co_await resolveStructuralSourceFrames(members, asOf, committed, window, false);
  const std::vector<std::string> operationIds = sourceOperationIds(members, rangeStart, rangeEnd);
  AutotrackingReviewUndoAction sourceUndo =
      co_await source_->mergeSuggestions(asOf, committed, generateUuidV4(), frames, window);

  AutotrackingContributionOperation operation;
  operation.operationId = correctionId(joined(suggestionIds), autotrackingFrameStart(members.back()));
  operation.kind = AutotrackingContributionOperationKind::merge;
  operation.sourceSuggestionIds = suggestionIds;
  operation.sourceStartAt = rangeStart;
  operation.sourceEndAt = rangeEnd;
  for (const AutotrackingStoredSuggestion& member : members) {
    operation.sourceWindows.push_back(frameWindow(member));
    const CapturedCoverage clipped = clipAutotrackingCapturedCoverage(
        member.sourceCoverage(), autotrackingFrameStart(member), autotrackingFrameEnd(member));
    operation.sourceCoverage.insert(operation.sourceCoverage.end(), clipped.begin(), clipped.end());
  }
  operation.resultWindows = {{rangeStart, rangeEnd}};
  operation.reviewInterpretation = source_->reviewInterpretation();
  operation.sourceOperationIds = operationIds;
  co_await storeOrTakeBack(*store_, operation, sourceUndo);
  if (onUndo) {
    StructureUndo undo{operation.operationId, rangeStart, rangeEnd, std::move(sourceUndo),
                       std::make_pair(asOf, window)};
    std::weak_ptr<AutotrackingReviewService> weak = weak_from_this();
    onUndo([weak, undo] { return runStructureUndo(weak, undo); });
  }
}

void AutotrackingReviewService::requireNoClaimedCoverageBetween(const std::set<std::string>& members,
                                                                Instant rangeStart, Instant rangeEnd) {
  const AutotrackingStoredDecisions stored = store_->readDecisionsInWindow(rangeStart, rangeEnd);
  AutotrackingDecisionCoverage claimed = acceptedSourceCoverage(stored);
  const AutotrackingDecisionCoverage dismissed = dismissedSourceCoverage(stored);
  claimed.insert(claimed.end(), dismissed.begin(), dismissed.end());
  for (const auto& [id, decision] : stored) {
    if (decision.accepted() || !decision.epochId()) continue;
    const AutotrackingDecisionCoverage prepared = sourceCoverageForAcceptance(id, decision);
    claimed.insert(claimed.end(), prepared.begin(), prepared.end());
  }
  AutotrackingDecisionCoverage portions;
  for (const AutotrackingSanitizedSuggestion& source : currentSourceSuggestions_) {
    const AutotrackingDecisionCoverage portion =
        sourcePortionCoverage(source.id, source.sourceSessionId, source.localProvenance, source.capturedCoverage,
                              source.startAt, source.endAt);
    portions.insert(portions.end(), portion.begin(), portion.end());
  }
  for (const AutotrackingSourceDecisionCoverage& piece : autotrackingIntersectSourceCoverage(claimed, portions)) {
    if (members.contains(piece.sourceSuggestionId)) continue;
    if (piece.startAt < rangeEnd && piece.endAt > rangeStart) {
      throw tracking::ArgumentError("A hidden or already reviewed suggestion sits between the selected suggestions.");
    }
  }
}

// --- Undo of either

Task<void> AutotrackingReviewService::runStructureUndo(std::weak_ptr<AutotrackingReviewService> service,
                                                       StructureUndo undo) {
  std::shared_ptr<AutotrackingReviewService> self = service.lock();
  if (!self) throw tracking::StateError("Autotracking review profile is detached.");
  std::function<Task<void>()> body = [self, undo] { return self->structureUndoInOperation(undo); };
  co_await self->serial(std::move(body), AutotrackingSerialOptions{.coherentSource = true});
}

Task<void> AutotrackingReviewService::structureUndoInOperation(StructureUndo undo) {
  if (undo.mergeContext) {
    const auto& [asOf, window] = *undo.mergeContext;
    const AutotrackingCommittedSpans committed =
        co_await gateway_->readCommittedTime(asOf, window.start(), window.end());
    checkActive();
    if (overlapsCommitted(committed, asOf, undo.searchStart, undo.searchEnd)) {
      throw tracking::StateError(kOccupiedByEpoch);
    }
  }
  std::optional<AutotrackingContributionOperation> remembered;
  for (AutotrackingContributionOperation& operation :
       store_->readContributionOperationsInWindow(undo.searchStart, undo.searchEnd)) {
    if (operation.operationId == undo.operationId) remembered = std::move(operation);
  }
  store_->deleteContributionOperation(undo.operationId);
  std::exception_ptr failure;
  try {
    if (undo.sourceUndo) co_await undo.sourceUndo();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (remembered) store_->putContributionOperation(*remembered);
    std::rethrow_exception(failure);
  }
}

}  // namespace qv::autotracking
