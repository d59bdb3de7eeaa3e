// The stored record behind every piece a day shows: a new one for a piece
// that has none, an existing one refreshed from the newly captured source
// without losing what the user set, the retained fragments that composite
// Epochs leave behind, and the Epoch draft an acceptance writes. Pure: the
// caller persists what these return.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillvane/services/autotracking/review/epoch_gateway.h"
#include "quillvane/services/autotracking/review/review_mapping.h"
#include "quillvane/services/autotracking/review/source_pieces.h"

namespace qv::autotracking {

// The record to keep under recordId for piece, one of projection's
// actionable pieces: new when existing is null, else existing refreshed
// from the piece. A record kept under another id than the projection's gets
// the key pair (the projection's key, recordId).
AutotrackingStoredSuggestion autotrackingRefreshedProjectionRecord(
    const AutotrackingReviewSuggestionProjection& projection, const AutotrackingSanitizedSuggestion& piece,
    const AutotrackingStoredSuggestion* existing, Instant asOf, const std::string& recordId,
    const std::string& reviewInterpretation);

// The record's pending mapping with an untouched generated title replaced by
// the piece's title; a saved or edited mapping stays.
AutotrackingPendingMapping autotrackingRefreshGeneratedTitle(const AutotrackingStoredSuggestion& existing,
                                                             const AutotrackingSanitizedSuggestion& piece);

// Stored order kept, incoming constituents replace those of their id in
// place, new ids follow in incoming order.
std::vector<AutotrackingReviewConstituent> autotrackingMergeConstituents(
    const std::vector<AutotrackingReviewConstituent>& stored, const std::vector<AutotrackingReviewConstituent>& incoming);
// The union, ascending, without repeats.
std::vector<Instant> autotrackingMergeBoundaries(const std::vector<Instant>& stored, const std::vector<Instant>& incoming);
// Constituents whose frame evidence the user detached lose their frame.
std::vector<AutotrackingReviewConstituent> autotrackingWithoutDetachedEvidence(
    const std::vector<AutotrackingReviewConstituent>& constituents, const DetachedEvidenceIds& detachedEvidenceIds);

// Whether an Epoch or a decided coverage item of the piece's source begins
// exactly at the piece's end.
bool autotrackingFragmentHasRightCut(const AutotrackingSanitizedSuggestion& piece,
                                     const AutotrackingStoredDecisions& windowDecisions,
                                     const AutotrackingCommittedSpans& committedSpans);

// The one retained composite fragment (id and record) that the piece
// continues; none when no fragment, or more than one, fits.
std::optional<AutotrackingStoredDecisions::Entry> autotrackingRetainedCompositeFragment(
    const AutotrackingSanitizedSuggestion& piece, const AutotrackingStoredDecisions& windowDecisions,
    const std::string& reviewInterpretation, const AutotrackingCommittedSpans& committedSpans,
    const AutotrackingContributionOperations& operations);

// The retained composite fragments among a day's window decisions, gathered
// once so that each piece of the day looks up only those starting with it.
class AutotrackingRetainedFragments {
 public:
  // The decisions, spans and operations must outlive this.
  AutotrackingRetainedFragments(const AutotrackingStoredDecisions& windowDecisions,
                                const std::string& reviewInterpretation,
                                const AutotrackingCommittedSpans& committedSpans,
                                const AutotrackingContributionOperations& operations);

  // As autotrackingRetainedCompositeFragment over the same arguments.
  std::optional<AutotrackingStoredDecisions::Entry> continuedBy(const AutotrackingSanitizedSuggestion& piece) const;

 private:
  const AutotrackingCommittedSpans* committedSpans_;
  std::multimap<Instant, const AutotrackingStoredDecisions::Entry*> byStart_;
  // The accepted, then the dismissed coverage; gathered only when an open
  // fragment needs it.
  AutotrackingDecisionCoverage decided_;
};

// The fragment unchanged while its source within the piece is unchanged
// (and, open, it still ends and runs as the piece does); else refreshed from
// the piece.
AutotrackingStoredSuggestion autotrackingRefreshedRetainedFragment(const AutotrackingStoredSuggestion& fragment,
                                                                   const AutotrackingSanitizedSuggestion& piece);

// The Epoch an acceptance of the record writes: the title carries the
// pending project as "<project>@", the bounds are the nudged ones (the end
// replaced by authoritativeEnd when given).
AutotrackingEpochDraft autotrackingEpochDraft(const std::string& epochId, const AutotrackingStoredSuggestion& record,
                                              const std::optional<Instant>& authoritativeEnd = std::nullopt);

// Trimmed; none when absent or blank.
std::optional<std::string> autotrackingTrimmedOrNull(const std::optional<std::string>& text);

}  // namespace qv::autotracking
