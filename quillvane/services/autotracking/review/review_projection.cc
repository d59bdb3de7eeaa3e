#include "quillvane/services/autotracking/review/review_projection.h"

#include <algorithm>
#include <set>

#include "quillvane/services/autotracking/review/suggestion_identity.h"
#include "quillvane/services/autotracking/review/suggestion_presentation.h"
#include "tracking_contracts/white_space.h"

namespace qv::autotracking {
namespace {

using Kind = AutotrackingContributionOperationKind;

std::string trimmed(const std::string& text) { return std::string(tracking::trimWhiteSpace(text)); }

std::string keyFor(const AutotrackingReviewSuggestionProjection& projection, const std::string& recordId) {
  if (recordId == projection.id) return projection.ownershipKey;
  return autotrackingKeptRecordOwnershipKey(projection.ownershipKey, recordId);
}

AutotrackingStoredSuggestion newRecord(const AutotrackingReviewSuggestionProjection& projection,
                                       const AutotrackingSanitizedSuggestion& piece, Instant asOf,
                                       const std::string& recordId, const std::string& reviewInterpretation) {
  AutotrackingStoredSuggestion::Fields fields;
  fields.sourceSessionId = piece.sourceSessionId;
  fields.sourceLineageSessionId = projection.lineageSessionId;
  fields.sourceStartAt = piece.startAt;
  fields.sourceLineageStartAt = projection.suggestion.startAt;
  fields.sourceEndAt = piece.isRunning ? asOf : piece.endAt;
  fields.localProvenance = piece.localProvenance;
  fields.sourceCoverage = piece.capturedCoverage;
  fields.boundaries = piece.boundaries;
  fields.constituents = piece.constituents;
  fields.confidence = piece.confidence;
  fields.isRunning = piece.isRunning;
  fields.runningOwner = piece.isRunning;
  fields.reviewInterpretation = reviewInterpretation;
  fields.reviewOwnershipKey = keyFor(projection, recordId);
  if (projection.splitSource) {
    fields.mappingSaved = projection.splitSource->mappingSaved();
    fields.pending = projection.splitSource->pending();
  } else {
    fields.pending.title = piece.title;
    fields.pending.project = piece.projectId;
    fields.pending.workspaceId = piece.workspaceId;
  }
  return AutotrackingStoredSuggestion(std::move(fields));
}

bool isAcceptedComposite(const AutotrackingStoredSuggestion& record) {
  return record.accepted() && record.localProvenance() == kCompositeProvenance;
}

bool consumedByStructure(const std::string& id, const std::string& reviewInterpretation,
                         const AutotrackingContributionOperations& operations) {
  return std::any_of(operations.begin(), operations.end(), [&](const AutotrackingContributionOperation& operation) {
    if (operation.kind != Kind::split && operation.kind != Kind::merge) return false;
    if (operation.reviewInterpretation != reviewInterpretation) return false;
    const auto& ids = operation.sourceSuggestionIds;
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  });
}

bool isOpenFragment(const AutotrackingStoredSuggestion& record) {
  return record.fragmentStartAt() && !record.fragmentEndAt();
}

}  // namespace

AutotrackingStoredSuggestion autotrackingRefreshedProjectionRecord(
    const AutotrackingReviewSuggestionProjection& projection, const AutotrackingSanitizedSuggestion& piece,
    const AutotrackingStoredSuggestion* existing, Instant asOf, const std::string& recordId,
    const std::string& reviewInterpretation) {
  if (!existing) return newRecord(projection, piece, asOf, recordId, reviewInterpretation);
  const bool running = piece.isRunning;
  return existing->copyWith({
      .boundaries = running ? autotrackingMergeBoundaries(existing->boundaries(), piece.boundaries) : piece.boundaries,
      .confidence = piece.confidence,
      .constituents = autotrackingWithoutDetachedEvidence(
          running ? autotrackingMergeConstituents(existing->constituents(), piece.constituents) : piece.constituents,
          existing->detachedEvidenceIds()),
      .isRunning = running,
      .localProvenance = piece.localProvenance,
      .pending = autotrackingRefreshGeneratedTitle(*existing, piece),
      .reviewInterpretation = reviewInterpretation,
      .reviewOwnershipKey = keyFor(projection, recordId),
      // Once a record has been running it keeps owning its start.
      .runningOwner = running || existing->runningOwner() || existing->isRunning(),
      .sourceCoverage = piece.capturedCoverage,
      .sourceEndAt = running ? asOf : piece.endAt,
      .sourceSessionId = piece.sourceSessionId,
  });
}

AutotrackingPendingMapping autotrackingRefreshGeneratedTitle(const AutotrackingStoredSuggestion& existing,
                                                             const AutotrackingSanitizedSuggestion& piece) {
  const AutotrackingPendingMapping& pending = existing.pending();
  if (existing.mappingSaved()) return pending;
  const std::set<std::string> generated = autotrackingGeneratedSuggestionTitles(existing.localProvenance());
  const bool untouched = generated.count(trimmed(pending.title)) != 0 && trimmed(pending.body).empty() &&
                         !pending.project && !pending.workspaceId && !pending.isBillable &&
                         pending.startNudge.count() == 0 && pending.endNudge.count() == 0;
  if (!untouched) return pending;
  return pending.copyWith(piece.title);
}

std::vector<AutotrackingReviewConstituent> autotrackingMergeConstituents(
    const std::vector<AutotrackingReviewConstituent>& stored, const std::vector<AutotrackingReviewConstituent>& incoming) {
  InsertionOrderedMap<AutotrackingReviewConstituent> byId;
  for (const AutotrackingReviewConstituent& constituent : stored) byId.put(constituent.id, constituent);
  for (const AutotrackingReviewConstituent& constituent : incoming) byId.put(constituent.id, constituent);
  std::vector<AutotrackingReviewConstituent> merged;
  for (const auto& [id, constituent] : byId) merged.push_back(constituent);
  return merged;
}

std::vector<Instant> autotrackingMergeBoundaries(const std::vector<Instant>& stored, const std::vector<Instant>& incoming) {
  std::set<Instant> all(stored.begin(), stored.end());
  all.insert(incoming.begin(), incoming.end());
  return {all.begin(), all.end()};
}

std::vector<AutotrackingReviewConstituent> autotrackingWithoutDetachedEvidence(
    const std::vector<AutotrackingReviewConstituent>& constituents, const DetachedEvidenceIds& detachedEvidenceIds) {
  std::vector<AutotrackingReviewConstituent> kept = constituents;
  for (AutotrackingReviewConstituent& constituent : kept) {
    if (constituent.representativeFrameEvidenceId &&
        detachedEvidenceIds.count(*constituent.representativeFrameEvidenceId) != 0) {
      constituent.representativeFrameEvidenceId.reset();
      constituent.representativeFrameReferenceId.reset();
    }
  }
  return kept;
}

namespace {

AutotrackingDecisionCoverage acceptedThenDismissed(const AutotrackingStoredDecisions& windowDecisions) {
  AutotrackingDecisionCoverage decided = acceptedSourceCoverage(windowDecisions);
  const AutotrackingDecisionCoverage dismissed = dismissedSourceCoverage(windowDecisions);
  decided.insert(decided.end(), dismissed.begin(), dismissed.end());
  return decided;
}

bool hasRightCut(const AutotrackingSanitizedSuggestion& piece, const AutotrackingDecisionCoverage& decided,
                 const AutotrackingCommittedSpans& committedSpans) {
  if (autotrackingAuthoritativeRightCut(piece.endAt, committedSpans)) return true;
  const AutotrackingDecisionCoverage own = sourcePortionCoverage(
      "", piece.sourceSessionId, piece.localProvenance, piece.capturedCoverage, piece.startAt, piece.endAt);
  for (const AutotrackingSourceDecisionCoverage& item : decided) {
    if (item.startAt != piece.endAt) continue;
    for (const AutotrackingSourceDecisionCoverage& mine : own) {
      if (autotrackingCoverageMatches(item, mine)) return true;
    }
  }
  return false;
}

// What makes a window decision a retained fragment for any piece: all but
// its bounds and its source.
bool isRetainedFragment(const std::string& id, const AutotrackingStoredSuggestion& record,
                        const std::set<std::string>& absorbed, const std::string& reviewInterpretation,
                        const AutotrackingContributionOperations& operations) {
  if (record.reviewInterpretation() != reviewInterpretation) return false;
  if (record.accepted() || record.dismissed() || record.epochId()) return false;
  if (!record.fragmentOfSuggestionId() && absorbed.count(id) == 0) return false;
  return !consumedByStructure(id, reviewInterpretation, operations);
}

Instant fragmentStart(const AutotrackingStoredSuggestion& record) {
  return record.fragmentStartAt().value_or(autotrackingMappedStart(record));
}

}  // namespace

bool autotrackingFragmentHasRightCut(const AutotrackingSanitizedSuggestion& piece,
                                     const AutotrackingStoredDecisions& windowDecisions,
                                     const AutotrackingCommittedSpans& committedSpans) {
  if (autotrackingAuthoritativeRightCut(piece.endAt, committedSpans)) return true;
  return hasRightCut(piece, acceptedThenDismissed(windowDecisions), committedSpans);
}

AutotrackingRetainedFragments::AutotrackingRetainedFragments(const AutotrackingStoredDecisions& windowDecisions,
                                                             const std::string& reviewInterpretation,
                                                             const AutotrackingCommittedSpans& committedSpans,
                                                             const AutotrackingContributionOperations& operations)
    : committedSpans_(&committedSpans) {
  std::set<std::string> absorbed;
  for (const auto& [id, record] : windowDecisions) {
    if (!isAcceptedComposite(record)) continue;
    for (const auto& entry : record.absorbedProvenance()) absorbed.insert(entry.suggestionId);
  }
  bool anyOpen = false;
  for (const auto& entry : windowDecisions) {
    if (!isRetainedFragment(entry.first, entry.second, absorbed, reviewInterpretation, operations)) continue;
    byStart_.emplace(fragmentStart(entry.second), &entry);
    anyOpen = anyOpen || isOpenFragment(entry.second);
  }
  if (anyOpen) decided_ = acceptedThenDismissed(windowDecisions);
}

std::optional<AutotrackingStoredDecisions::Entry> AutotrackingRetainedFragments::continuedBy(
    const AutotrackingSanitizedSuggestion& piece) const {
  std::optional<AutotrackingStoredDecisions::Entry> found;
  int candidates = 0;
  std::optional<bool> rightCut;
  const auto [first, last] = byStart_.equal_range(piece.startAt);
  for (auto it = first; it != last; ++it) {
    const auto& [id, record] = *it->second;
    if (isOpenFragment(record)) {
      if (!rightCut) rightCut = hasRightCut(piece, decided_, *committedSpans_);
      if (*rightCut) continue;
    } else if (record.fragmentEndAt().value_or(autotrackingMappedEnd(record)) != piece.endAt) {
      continue;
    }
    if (!sameCapturedFragmentSource(record, piece.coverageSource())) continue;
    found.emplace(id, record);
    ++candidates;
  }
  if (candidates != 1) return std::nullopt;
  return found;
}

std::optional<AutotrackingStoredDecisions::Entry> autotrackingRetainedCompositeFragment(
    const AutotrackingSanitizedSuggestion& piece, const AutotrackingStoredDecisions& windowDecisions,
    const std::string& reviewInterpretation, const AutotrackingCommittedSpans& committedSpans,
    const AutotrackingContributionOperations& operations) {
  return AutotrackingRetainedFragments(windowDecisions, reviewInterpretation, committedSpans, operations)
      .continuedBy(piece);
}

AutotrackingStoredSuggestion autotrackingRefreshedRetainedFragment(const AutotrackingStoredSuggestion& fragment,
                                                                   const AutotrackingSanitizedSuggestion& piece) {
  const CapturedCoverage mine = clipAutotrackingCapturedCoverage(piece.capturedCoverage, piece.startAt, piece.endAt);
  const CapturedCoverage theirs = clipAutotrackingCapturedCoverage(fragment.sourceCoverage(), piece.startAt, piece.endAt);
  const bool open = isOpenFragment(fragment);
  if (mine == theirs &&
      (!open || (fragment.sourceEndAt() == piece.endAt && fragment.isRunning() == piece.isRunning))) {
    return fragment;
  }
  return fragment.copyWith({
      .boundaries = piece.boundaries,
      .confidence = piece.confidence,
      .constituents = autotrackingWithoutDetachedEvidence(piece.constituents, fragment.detachedEvidenceIds()),
      .isRunning = piece.isRunning,
      .localProvenance = piece.localProvenance,
      .sourceCoverage = mine,
      .sourceEndAt = open ? piece.endAt : fragment.sourceEndAt(),
      .sourceSessionId = piece.sourceSessionId,
  });
}

AutotrackingEpochDraft autotrackingEpochDraft(const std::string& epochId, const AutotrackingStoredSuggestion& record,
                                              const std::optional<Instant>& authoritativeEnd) {
  const AutotrackingPendingMapping& pending = record.pending();
  const std::string project = trimmed(pending.project.value_or(""));
  std::string title = trimmed(pending.title);
  if (!project.empty() && !title.starts_with(project + "@")) title = project + "@" + title;
  AutotrackingEpochDraft draft;
  draft.epochId = epochId;
  draft.start = autotrackingMappedStart(record);
  draft.end = authoritativeEnd.value_or(autotrackingMappedEnd(record));
  draft.title = std::move(title);
  draft.body = pending.body;
  draft.workspaceId = autotrackingTrimmedOrNull(pending.workspaceId);
  draft.isBillable = record.resolvedBilling() ? record.resolvedBilling()->isBillable : pending.isBillable;
  draft.billingResolved = record.resolvedBilling().has_value();
  draft.isRunning = record.isRunning();
  return draft;
}

std::optional<std::string> autotrackingTrimmedOrNull(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string value = trimmed(*text);
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace qv::autotracking
