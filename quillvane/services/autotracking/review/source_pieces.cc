#include "quillvane/services/autotracking/review/source_pieces.h"

#include <algorithm>
#include <set>

#include "quillvane/services/autotracking/review/suggestion_identity.h"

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

namespace {

using ReservingEntries = std::vector<const AutotrackingStoredDecisions::Entry*>;

// The gaps of the piece outside covered, each under its residual id; the
// piece itself when nothing is covered and no Epoch clipped it.
std::vector<AutotrackingSanitizedSuggestion> residualsOf(const AutotrackingSanitizedSuggestion& piece,
                                                         AutotrackingDecisionCoverage covered, bool authoritativeClip,
                                                         const std::string& ownershipKey,
                                                         const std::optional<Instant>& rightCut) {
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

void appendReserved(AutotrackingDecisionCoverage& covered, const AutotrackingSanitizedSuggestion& piece,
                    const AutotrackingStoredSuggestion& record, const std::string& id,
                    const AutotrackingDecisionCoverage& portion) {
  if (id == piece.id) return;
  const AutotrackingDecisionCoverage reserved = autotrackingReservedCoverage(piece.capturedCoverage, record, id, portion);
  covered.insert(covered.end(), reserved.begin(), reserved.end());
}

AutotrackingDecisionCoverage portionOf(const AutotrackingSanitizedSuggestion& piece) {
  return sourcePortionCoverage(piece.id, piece.sourceSessionId, piece.localProvenance, piece.capturedCoverage,
                               piece.startAt, piece.endAt);
}

}  // namespace

AutotrackingWindowCoverage::AutotrackingWindowCoverage(const AutotrackingStoredDecisions& windowDecisions)
    : decisions_(&windowDecisions) {
  AutotrackingDecisionCoverage decided = dismissedSourceCoverage(windowDecisions);
  const AutotrackingDecisionCoverage accepted = acceptedSourceCoverage(windowDecisions);
  decided.insert(decided.end(), accepted.begin(), accepted.end());
  decided_ = AutotrackingCoverageIndex(std::move(decided));
  for (const auto& entry : windowDecisions) {
    const AutotrackingStoredSuggestion& decision = entry.second;
    // Only a record that carries an Epoch reserves anything.
    if (!decision.epochId() || (decision.accepted() && !decision.isRunning())) continue;
    reserving_.push_back(&entry);
  }
}

std::vector<AutotrackingSanitizedSuggestion> autotrackingActionableSourcePieces(
    const AutotrackingReviewSuggestionProjection& projection, const AutotrackingStoredSuggestion* record,
    const AutotrackingStoredDecisions& windowDecisions, Instant asOf, const AutotrackingCommittedSpans& committedSpans) {
  return autotrackingActionableSourcePieces(projection, record, AutotrackingWindowCoverage(windowDecisions), asOf,
                                            committedSpans);
}

std::vector<AutotrackingSanitizedSuggestion> autotrackingActionableSourcePieces(
    const AutotrackingReviewSuggestionProjection& projection, const AutotrackingStoredSuggestion* record,
    const AutotrackingWindowCoverage& window, Instant asOf, const AutotrackingCommittedSpans& committedSpans) {
  const AutotrackingSanitizedSuggestion piece = autotrackingProjectedSuggestion(projection, asOf);
  AutotrackingDecisionCoverage covered;
  // The portion lies within the piece: where no decision reaches the piece
  // and none reserves, nothing is covered, and a long session's portion (an
  // item per span) is not built.
  if (window.decided().overlapsAny(piece.startAt, piece.endAt) || !window.reserving().empty()) {
    const AutotrackingDecisionCoverage portion = portionOf(piece);
    covered = window.decided().intersect(portion);
    for (const auto* entry : window.reserving()) {
      const auto& [id, decision] = *entry;
      // A running acceptance of this very suggestion's fragment does not
      // reserve the suggestion it came from.
      if (decision.accepted() && record && !record->accepted() &&
          autotrackingIsSourceFragmentOf(id, projection.id, window.decisions())) {
        continue;
      }
      appendReserved(covered, piece, decision, id, portion);
    }
  }
  const std::optional<Instant> rightCut = autotrackingAuthoritativeRightCut(piece.endAt, committedSpans);
  const bool clip = (record && record->accepted()) || autotrackingHasAuthoritativeClip(record, piece, committedSpans, asOf);
  return residualsOf(piece, std::move(covered), clip, projection.ownershipKey, rightCut);
}

std::vector<AutotrackingSanitizedSuggestion> autotrackingSubtractSourceDecisionCoverage(
    const AutotrackingSanitizedSuggestion& piece, const AutotrackingDecisionCoverage& decided,
    bool authoritativeClip, const std::string& ownershipKey, const AutotrackingStoredDecisions& reserving,
    const std::optional<Instant>& rightCut) {
  const AutotrackingDecisionCoverage portion = portionOf(piece);
  AutotrackingDecisionCoverage covered = autotrackingIntersectSourceCoverage(decided, portion);
  for (const auto& [id, record] : reserving) appendReserved(covered, piece, record, id, portion);
  return residualsOf(piece, std::move(covered), authoritativeClip, ownershipKey, rightCut);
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
