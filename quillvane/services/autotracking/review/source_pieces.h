// The pieces a projected suggestion leaves to review: the projected piece
// less everything that stored decisions and Epoch reservations already
// cover. Each remaining gap becomes a residual piece, named by its ownership
// key, its start and where it ends. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quillvane/services/autotracking/review/epoch_gateway.h"
#include "quillvane/services/autotracking/review/review_mapping.h"

namespace qv::autotracking {

using AutotrackingCommittedSpans = std::vector<AutotrackingCommittedSpan>;

// The projection's piece under the projection id, from the effective start
// to as-of (running) or its end; captured coverage unchanged.
AutotrackingSanitizedSuggestion autotrackingProjectedSuggestion(const AutotrackingReviewSuggestionProjection& projection,
                                                                Instant asOf);

// What a day's window decisions decide or reserve, gathered once for all of
// the day's pieces.
class AutotrackingWindowCoverage {
 public:
  // windowDecisions must outlive this.
  explicit AutotrackingWindowCoverage(const AutotrackingStoredDecisions& windowDecisions);

  const AutotrackingStoredDecisions& decisions() const { return *decisions_; }
  // The dismissed, then the accepted coverage.
  const AutotrackingCoverageIndex& decided() const { return decided_; }
  // Decisions that can reserve a piece: they carry an Epoch and are not
  // accepted, or accepted and running; in window order.
  const std::vector<const AutotrackingStoredDecisions::Entry*>& reserving() const { return reserving_; }

 private:
  const AutotrackingStoredDecisions* decisions_;
  AutotrackingCoverageIndex decided_;
  std::vector<const AutotrackingStoredDecisions::Entry*> reserving_;
};

// The projected piece less what the window decisions decided or reserve;
// the piece itself, under the projection id, when nothing is taken and no
// Epoch clipped it. Possibly empty. record: the one stored under the
// projection id.
std::vector<AutotrackingSanitizedSuggestion> autotrackingActionableSourcePieces(
    const AutotrackingReviewSuggestionProjection& projection, const AutotrackingStoredSuggestion* record,
    const AutotrackingStoredDecisions& windowDecisions, Instant asOf, const AutotrackingCommittedSpans& committedSpans);
std::vector<AutotrackingSanitizedSuggestion> autotrackingActionableSourcePieces(
    const AutotrackingReviewSuggestionProjection& projection, const AutotrackingStoredSuggestion* record,
    const AutotrackingWindowCoverage& window, Instant asOf, const AutotrackingCommittedSpans& committedSpans);

// The gaps of piece outside decided coverage and what the reserving records
// reserve, in time order, each under its residual id. With nothing covered
// and no authoritative clip: the piece unchanged.
std::vector<AutotrackingSanitizedSuggestion> autotrackingSubtractSourceDecisionCoverage(
    const AutotrackingSanitizedSuggestion& piece, const AutotrackingDecisionCoverage& decided,
    bool authoritativeClip, const std::string& ownershipKey, const AutotrackingStoredDecisions& reserving,
    const std::optional<Instant>& rightCut);

// The piece end when a committed span starts exactly there.
std::optional<Instant> autotrackingAuthoritativeRightCut(Instant pieceEnd, const AutotrackingCommittedSpans& spans);

// Whether an Epoch over the record's source range clipped the piece where
// the record does not begin or end.
bool autotrackingHasAuthoritativeClip(const AutotrackingStoredSuggestion* record,
                                      const AutotrackingSanitizedSuggestion& piece,
                                      const AutotrackingCommittedSpans& spans, Instant asOf);

// Whether following fragmentOfSuggestionId from suggestionId reaches
// targetId (a missing record or a cycle ends the chain).
bool autotrackingIsSourceFragmentOf(const std::string& suggestionId, const std::string& targetId,
                                    const AutotrackingStoredDecisions& records);

}  // namespace qv::autotracking
