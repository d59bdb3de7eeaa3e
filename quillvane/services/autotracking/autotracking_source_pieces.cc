#include "quillvane/services/autotracking/autotracking_source_pieces.h"

#include <algorithm>
#include <set>

#include "quillvane/services/autotracking/autotracking_suggestion_identity.h"

namespace qv::autotracking {
namespace {

struct Hole {
  Instant start;
  Instant end;
};

// Covered items clamped to [start, end), touching ones joined.
std::vector<Hole> holesOf(AutotrackingDecisionCoverage covered, Instant start, Instant end) {
  std::stable_sort(covered.begin(), covered.end(), [](const auto& a, const auto& b) { return a.startAt < b.startAt; });
  std::vector<Hole> holes;
  for (const AutotrackingSourceDecisionCoverage& item : covered) {
    const Instant from = std::max(item.startAt, start);
    const Instant to = std::min(item.endAt, end);
    if (from >= to) continue;
    if (!holes.empty() && holes.back().end >= from) {
      holes.back().end = std::max(holes.back().end, to);
    } else {
      holes.push_back({from, to});
    }
  }
  return holes;
}

std::vector<Hole> gapsBetween(const std::vector<Hole>& holes, Instant start, Instant end) {
  std::vector<Hole> gaps;
  Instant cursor = start;
  for (const Hole& hole : holes) {
    if (cursor < hole.start) gaps.push_back({cursor, hole.start});
    cursor = std::max(cursor, hole.end);
  }
  if (cursor < end) gaps.push_back({cursor, end});
  return gaps;
}

}  // namespace

AutotrackingSanitizedSuggestion autotrackingProjectedSuggestion(const AutotrackingReviewSuggestionProjection& projection,
                                                                Instant asOf) {
  AutotrackingSanitizedSuggestion piece = projection.suggestion;
  piece.id = projection.id;
  piece.startAt = projection.startAt;
  piece.endAt = piece.isRunning ? asOf : piece.endAt;
  std::vector<Instant> after;
  for (Instant at : projection.suggestion.boundaries) {
    if (at > piece.startAt) after.push_back(at);
  }
  piece.boundaries = std::move(after);
  piece.constituents = autotrackingClipConstituents(piece.constituents, piece.startAt, piece.endAt);
  return piece;
}

std::vector<AutotrackingSanitizedSuggestion> autotrackingActionableSourcePieces(
    const AutotrackingReviewSuggestionProjection& projection, const AutotrackingStoredSuggestion* record,
    const AutotrackingStoredDecisions& windowDecisions, Instant asOf, const AutotrackingCommittedSpans& committedSpans) {
  const AutotrackingSanitizedSuggestion piece = autotrackingProjectedSuggestion(projection, asOf);
  AutotrackingDecisionCoverage decided = dismissedSourceCoverage(windowDecisions);
  const AutotrackingDecisionCoverage accepted = acceptedSourceCoverage(windowDecisions);
  decided.insert(decided.end(), accepted.begin(), accepted.end());

  AutotrackingStoredDecisions reserving;
  for (const auto& [id, decision] : windowDecisions) {
    if (decision.accepted() && !decision.isRunning()) continue;
    // A running acceptance of this very suggestion's fragment does not
    // reserve the suggestion it came from.
    if (decision.accepted() && record && !record->accepted() &&
        autotrackingIsSourceFragmentOf(id, projection.id, windowDecisions)) {
      continue;
    }
    reserving.put(id, decision);
  }
  const std::optional<Instant> rightCut = autotrackingAuthoritativeRightCut(piece.endAt, committedSpans);
  const bool clip = (record && record->accepted()) || autotrackingHasAuthoritativeClip(record, piece, committedSpans, asOf);
  return autotrackingSubtractSourceDecisionCoverage(piece, decided, clip, projection.ownershipKey, reserving, rightCut);
}

std::vector<AutotrackingSanitizedSuggestion> autotrackingSubtractSourceDecisionCoverage(
    const AutotrackingSanitizedSuggestion& piece, const AutotrackingDecisionCoverage& decided,
    bool authoritativeClip, const std::string& ownershipKey, const AutotrackingStoredDecisions& reserving,
    const std::optional<Instant>& rightCut) {
  const AutotrackingDecisionCoverage portion =
      sourcePortionCoverage(piece.id, piece.sourceSessionId, piece.localProvenance, piece.capturedCoverage,
                            piece.startAt, piece.endAt);
  AutotrackingDecisionCoverage covered = autotrackingIntersectSourceCoverage(decided, portion);
  for (const auto& [id, record] : reserving) {
    if (id == piece.id) continue;
    const AutotrackingDecisionCoverage reserved = autotrackingReservedCoverage(piece.capturedCoverage, record, id, portion);
    covered.insert(covered.end(), reserved.begin(), reserved.end());
  }
  if (covered.empty() && !authoritativeClip) return {piece};

  std::vector<AutotrackingSanitizedSuggestion> residuals;
  for (const Hole& gap : gapsBetween(holesOf(std::move(covered), piece.startAt, piece.endAt), piece.startAt, piece.endAt)) {
    AutotrackingSanitizedSuggestion residual = piece;
    const bool reachesEnd = gap.end >= piece.endAt;
    residual.id = autotrackingReviewResidualId(ownershipKey, gap.start, reachesEnd ? rightCut : std::optional(gap.end));
    residual.startAt = gap.start;
    residual.endAt = gap.end;
    residual.isRunning = piece.isRunning && reachesEnd;
    residual.boundaries = autotrackingInstantsStrictlyInside(piece.boundaries, gap.start, gap.end);
    residual.constituents = autotrackingClipConstituents(piece.constituents, gap.start, gap.end);
    residuals.push_back(std::move(residual));
  }
  return residuals;
}

std::optional<Instant> autotrackingAuthoritativeRightCut(Instant pieceEnd, const AutotrackingCommittedSpans& spans) {
  for (const AutotrackingCommittedSpan& span : spans) {
    if (span.start == pieceEnd) return pieceEnd;
  }
  return std::nullopt;
}

bool autotrackingHasAuthoritativeClip(const AutotrackingStoredSuggestion* record,
                                      const AutotrackingSanitizedSuggestion& piece,
                                      const AutotrackingCommittedSpans& spans, Instant asOf) {
  if (!record) return false;
  for (const AutotrackingCommittedSpan& span : spans) {
    const Instant spanEnd = span.end.value_or(asOf);
    if (!(span.start < record->sourceEndAt() && spanEnd > record->sourceStartAt())) continue;
    const bool clippedLeft = piece.startAt != record->sourceStartAt() && piece.startAt == spanEnd;
    const bool clippedRight = piece.endAt != record->sourceEndAt() && piece.endAt == span.start;
    if (clippedLeft || clippedRight) return true;
  }
  return false;
}

bool autotrackingIsSourceFragmentOf(const std::string& suggestionId, const std::string& targetId,
                                    const AutotrackingStoredDecisions& records) {
  std::set<std::string> seen;
  std::string current = suggestionId;
  while (seen.insert(current).second) {
    if (current == targetId) return true;
    const AutotrackingStoredSuggestion* record = records.find(current);
    if (!record || !record->fragmentOfSuggestionId()) return false;
    current = *record->fragmentOfSuggestionId();
  }
  return false;
}

}  // namespace qv::autotracking
