#include "quillvane/services/autotracking/review/review_operation_helpers.h"

#include <algorithm>
#include <set>

#include "base/ids/uuid.h"
#include "quillvane/services/autotracking/review/source_coverage.h"
#include "tracking_contracts/errors.h"
#include "tracking_contracts/white_space.h"

namespace qv::autotracking {
namespace {

constexpr const char* kAbsorbedCaptureChanged =
    "Absorbed capture changed. Review the current suggestions before completing this action.";

Instant coveredStart(const AutotrackingAbsorbedSuggestionProvenance& entry) {
  return entry.coveredStartAt.value_or(entry.sourceStartAt);
}
Instant coveredEnd(const AutotrackingAbsorbedSuggestionProvenance& entry) {
  return entry.coveredEndAt.value_or(entry.sourceEndAt);
}

bool overlaps(const ReviewSourceCoverage& a, const ReviewSourceCoverage& b) {
  return std::max(a.startAt(), b.startAt()) < std::min(a.endAt(), b.endAt());
}

bool holdsCapture(const AutotrackingSanitizedSuggestion& source, const CapturedCoverage& clipped) {
  for (const ReviewSourceCoverage& theirs : source.capturedCoverage) {
    for (const ReviewSourceCoverage& mine : clipped) {
      if (theirs.sourceEventStartId() == mine.sourceEventStartId() && overlaps(theirs, mine)) return true;
    }
  }
  return false;
}

}  // namespace

AutotrackingReviewSpan autotrackingReviewSpan(const std::string& id, const AutotrackingStoredSuggestion& record,
                                              double confidence) {
  const Instant shownStart = autotrackingMappedStart(record);
  const Instant shownEnd = autotrackingMappedEnd(record);
  // A long session has a boundary per span: one sorted vector, not a node
  // each.
  std::vector<Instant> boundaries = record.boundaries();
  std::vector<AutotrackingReviewConstituent> constituents = record.constituents();
  for (const AutotrackingAbsorbedSuggestionProvenance& entry : record.absorbedProvenance()) {
    boundaries.insert(boundaries.end(), entry.boundaries.begin(), entry.boundaries.end());
    constituents.insert(constituents.end(), entry.constituents.begin(), entry.constituents.end());
  }
  if (!std::is_sorted(boundaries.begin(), boundaries.end())) std::sort(boundaries.begin(), boundaries.end());
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
  AutotrackingReviewSpan span;
  span.id = id;
  span.sourceSessionId = record.sourceSessionId();
  span.start = record.sourceStartAt();
  span.end = record.sourceEndAt();
  span.confidence = confidence;
  span.pending = record.pending();
  span.isRunning = record.isRunning();
  span.boundaries = autotrackingInstantsStrictlyInside(boundaries, shownStart, shownEnd);
  span.constituents = autotrackingClipConstituents(constituents, shownStart, shownEnd);
  return span;
}

AutotrackingStoredSuggestionMap autotrackingReadCurrentDecisions(
    const std::map<std::string, AutotrackingStoredSuggestion>& inMemory, SqliteAutotrackingReviewStore& store,
    const AutotrackingIdSet& suggestionIds) {
  AutotrackingStoredSuggestionMap decisions;
  for (const std::string& id : suggestionIds) {
    auto held = inMemory.find(id);
    if (held != inMemory.end()) decisions.put(id, held->second);
  }
  for (const auto& [id, stored] : store.readDecisions(suggestionIds)) decisions.put(id, stored);
  return decisions;
}

bool autotrackingIsCurrentSuggestion(const std::optional<std::string>& loadedInterpretation,
                                     const std::string& currentInterpretation, AutotrackingReviewLoadStatus status,
                                     const std::vector<AutotrackingReviewSpan>& visibleSuggestions,
                                     const std::string& suggestionId) {
  if (loadedInterpretation != currentInterpretation || status != AutotrackingReviewLoadStatus::ready) return false;
  return std::any_of(visibleSuggestions.begin(), visibleSuggestions.end(),
                     [&](const AutotrackingReviewSpan& span) { return span.id == suggestionId; });
}

void autotrackingValidateMapping(const AutotrackingStoredSuggestion& decision,
                                 const AutotrackingPendingMapping& mapping,
                                 const std::optional<AutotrackingDayWindow>& window) {
  if (tracking::trimWhiteSpace(mapping.title).empty()) {
    throw tracking::ArgumentError("An accepted suggestion requires a title.");
  }
  const Instant start = decision.sourceStartAt() + mapping.startNudge;
  const Instant end = decision.sourceEndAt() + mapping.endNudge;
  if (!(start < end)) throw tracking::ArgumentError("Suggestion start must remain before its end.");
  if (window && (start < window->start() || end > window->end())) {
    throw tracking::ArgumentError("Adjusted suggestion must remain in the selected day.");
  }
}

AutotrackingStoredSuggestion autotrackingAbsorbedDecision(const AutotrackingStoredSuggestion& decision,
                                                          const std::string& suggestionId, Instant intervalStart,
                                                          Instant intervalEnd) {
  const Instant start = std::max(autotrackingMappedStart(decision), intervalStart);
  const Instant end = std::min(autotrackingMappedEnd(decision), intervalEnd);
  if (!(start < end)) throw tracking::ArgumentError("An absorbed suggestion must intersect the selected interval.");
  return decision.copyWith({
      .dismissed = true,
      .sourceDecisionCoverage = sourcePortionCoverage(suggestionId, decision.sourceSessionId(),
                                                      decision.localProvenance(), decision.sourceCoverage(), start, end),
  });
}

std::optional<AutotrackingAbsorbedSuggestionProvenance> autotrackingClipAbsorbedProvenance(
    const AutotrackingAbsorbedSuggestionProvenance& entry, Instant start, Instant end) {
  const Instant from = std::max(start, coveredStart(entry));
  const Instant to = std::min(end, coveredEnd(entry));
  if (!(from < to)) return std::nullopt;
  AutotrackingAbsorbedSuggestionProvenance clipped = entry;
  clipped.coveredStartAt = from;
  clipped.coveredEndAt = to;
  clipped.boundaries = autotrackingInstantsStrictlyInside(entry.boundaries, from, to);
  clipped.constituents = autotrackingClipConstituents(entry.constituents, from, to);
  return clipped;
}

AutotrackingAbsorbedSuggestionProvenance autotrackingCurrentAbsorbedSource(
    const AutotrackingAbsorbedSuggestionProvenance& entry,
    const std::vector<AutotrackingSanitizedSuggestion>& currentSources) {
  if (entry.sourceCoverage.empty()) return entry;
  const CapturedCoverage clipped =
      clipAutotrackingCapturedCoverage(entry.sourceCoverage, coveredStart(entry), coveredEnd(entry));
  if (clipped.empty()) return entry;
  Instant lo = clipped.front().startAt();
  Instant hi = clipped.front().endAt();
  for (const ReviewSourceCoverage& item : clipped) {
    lo = std::min(lo, item.startAt());
    hi = std::max(hi, item.endAt());
  }
  const AutotrackingSanitizedSuggestion* holder = nullptr;
  int holders = 0;
  for (const AutotrackingSanitizedSuggestion& source : currentSources) {
    if (source.startAt <= lo && source.endAt >= hi && holdsCapture(source, clipped)) {
      holder = &source;
      ++holders;
    }
  }
  if (holders != 1) throw tracking::StateError(kAbsorbedCaptureChanged);
  AutotrackingAbsorbedSuggestionProvenance bound = entry;
  bound.sourceSessionId = holder->sourceSessionId;
  bound.localProvenance = holder->localProvenance;
  bound.sourceCoverage = clipAutotrackingCapturedCoverage(holder->capturedCoverage, lo, hi);
  return bound;
}

std::vector<AutotrackingAbsorbedSuggestionProvenance> autotrackingCurrentAbsorbedProof(
    const AutotrackingStoredSuggestion& record, const std::vector<AutotrackingSanitizedSuggestion>& currentSources,
    const std::optional<Instant>& startAt, const std::optional<Instant>& endAt) {
  const Instant start = startAt.value_or(autotrackingMappedStart(record));
  const Instant end = endAt.value_or(autotrackingMappedEnd(record));
  std::vector<AutotrackingAbsorbedSuggestionProvenance> proof;
  for (const AutotrackingAbsorbedSuggestionProvenance& entry : record.absorbedProvenance()) {
    const auto clipped = autotrackingClipAbsorbedProvenance(entry, start, end);
    proof.push_back(clipped ? autotrackingCurrentAbsorbedSource(*clipped, currentSources) : entry);
  }
  return proof;
}

std::vector<AutotrackingReviewRelationship> autotrackingRelationshipsForDecision(
    const std::string& suggestionId, const AutotrackingStoredSuggestion& record) {
  std::vector<AutotrackingReviewRelationship> relationships;
  for (const AutotrackingAbsorbedSuggestionProvenance& entry : record.absorbedProvenance()) {
    relationships.push_back({suggestionId, entry.suggestionId, AutotrackingReviewRelationshipKind::absorbed});
  }
  if (record.fragmentOfSuggestionId()) {
    relationships.push_back(
        {suggestionId, *record.fragmentOfSuggestionId(), AutotrackingReviewRelationshipKind::fragment});
  }
  return relationships;
}

AutotrackingCompositeEpochReceipt::AutotrackingCompositeEpochReceipt(Fields fields)
    : receiptId_(generateUuidV4()), fields_(std::make_shared<const Fields>(std::move(fields))) {}

}  // namespace qv::autotracking
