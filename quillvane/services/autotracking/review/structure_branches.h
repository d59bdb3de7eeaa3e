// How the user's earlier splits and merges shape a materialized draft: the
// cuts that make each former result a piece of its own again, and the
// branch of a piece, the operation whose result it re-creates (its id
// enters the piece's ownership key). Only split and merge operations of the
// current review interpretation cut or branch; cutting needs captured
// evidence on both sides, a branch does not. Pure functions.
#pragma once

#include <string>
#include <vector>

#include "quillvane/services/autotracking/review/contribution_documents.h"
#include "quillvane/services/autotracking/review/sanitized_suggestion.h"

namespace qv::autotracking {

using AutotrackingContributionOperations = std::vector<AutotrackingContributionOperation>;

// Whether the operation's source (its own coverage, else its split source's)
// and the captured coverage share a source event over overlapping time.
// Without coverage on either side: !requireEvidence.
bool autotrackingStructureSourceMatches(const AutotrackingContributionOperation& operation,
                                        const CapturedCoverage& captured, bool requireEvidence = false);

// Whether a later operation of the same interpretation consumed this one's
// results over [start, end] (strict: the cut form, at one instant).
bool autotrackingStructureOperationReplaced(const AutotrackingContributionOperation& operation, Instant start,
                                            Instant end, bool strict,
                                            const AutotrackingContributionOperations& operations);

// The draft cut at the result-window bounds of matching operations, in time
// order; every piece keeps the draft's id. The draft alone when nothing cuts.
std::vector<AutotrackingSanitizedSuggestion> autotrackingStructuralSourcePieces(
    const AutotrackingSanitizedSuggestion& draft, const AutotrackingContributionOperations& operations,
    const std::string& reviewInterpretation);

// The qualifying operation whose result window starting at start reaches
// least far (the earlier on a tie), or null. Points into operations.
const AutotrackingContributionOperation* autotrackingReviewBranchForBounds(
    Instant start, Instant end, const AutotrackingContributionOperations& operations, bool running,
    const CapturedCoverage& captured, const std::string& reviewInterpretation);
const AutotrackingContributionOperation* autotrackingReviewBranch(const AutotrackingSanitizedSuggestion& piece,
                                                                  const AutotrackingContributionOperations& operations,
                                                                  const std::string& reviewInterpretation);

}  // namespace qv::autotracking
