// The records of a composite Epoch: the key of the composite record, the
// key of a second fragment, the fragments a covered suggestion leaves
// outside the Epoch, and the pending form in which the composite acceptance
// is prepared. Pure functions over immutable records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time/instant.h"
#include "quillvane/services/autotracking/review/epoch_gateway.h"
#include "quillvane/services/autotracking/review/review_documents.h"
#include "quillvane/services/autotracking/review/review_state.h"
#include "quillvane/services/autotracking/review/sqlite_review_store.h"

namespace qv::autotracking {

// "composite:<Epoch id>".
std::string autotrackingCompositeRecordKey(const std::string& epochId);
// "<suggestion id>::fragment:<Epoch end in decimal µs>".
std::string autotrackingSecondFragmentKey(const std::string& suggestionId, Instant epochEnd);

// The draft with the answered billable flag, marked resolved.
AutotrackingEpochDraft autotrackingWithResolvedBilling(const AutotrackingEpochDraft& draft,
                                                       const AutotrackingResolvedBilling& billing);

// A pending copy of record shown over [start, end) whose own source is
// [fragmentStart, fragmentEnd); with fragmentOfSuggestionId the ownership
// key becomes [own key, "fragment", start µs].
AutotrackingStoredSuggestion autotrackingFragmentRecord(
    const AutotrackingStoredSuggestion& record, Instant start, Instant end, Instant fragmentStart,
    std::optional<Instant> fragmentEnd, bool isRunning, std::optional<double> confidence = std::nullopt,
    std::optional<std::string> fragmentOfSuggestionId = std::nullopt);

// Puts into working what the covered suggestion id becomes under the draft:
// dismissed when fully covered, else the part before and/or after (the
// after part of a two-sided one under autotrackingSecondFragmentKey).
void autotrackingReplaceWithOutsideFragments(AutotrackingStoredSuggestionMap& working,
                                             const std::vector<AutotrackingCommittedSpan>& committed,
                                             const AutotrackingReviewSpan& span, const AutotrackingEpochDraft& draft,
                                             const std::string& id, const AutotrackingStoredSuggestion& record);

// The portion [coveredStart, coveredEnd) of the record absorbed under id,
// with the record's own boundaries and constituents.
AutotrackingAbsorbedSuggestionProvenance autotrackingAbsorbedEntry(const std::string& id,
                                                                   const AutotrackingStoredSuggestion& record,
                                                                   Instant coveredStart, Instant coveredEnd);

// The record without Epoch id, neither accepted nor dismissed.
AutotrackingStoredSuggestion autotrackingPendingCompositeDecision(const AutotrackingStoredSuggestion& record);

}  // namespace qv::autotracking
