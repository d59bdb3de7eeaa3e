// The pattern contribution document: the anonymised projection of a period
// and what the review did with its suggested groups (accepted, merged,
// split, time removed, results deleted), as schema
// "quillvane.pattern_contribution.v1". Operations whose sources are no
// longer in the period are left out; everything else that does not fit
// fails the build with tracking::FormatError.
#pragma once

#include <vector>

#include "quillvane/services/autotracking/review/contribution_documents.h"
#include "quillvane/services/autotracking/review/sqlite_review_store.h"
#include "quillvane/services/pattern_contribution/pattern_contribution_draft.h"
#include "quillvane_autotracking/pattern_contribution_projection.h"

namespace qv::autotracking {

inline constexpr char kPatternContributionSchema[] = "quillvane.pattern_contribution.v1";
inline constexpr char kRetainedResultUnresolvedMessage[] = "A retained result no longer resolves.";
inline constexpr char kRetainedSourceUnresolvedMessage[] = "A retained source suggestion no longer resolves.";
inline constexpr char kInvalidSubmissionIdentityMessage[] = "Invalid submission identity.";
inline constexpr char kRelationshipLimitMessage[] = "Contribution relationship limit exceeded.";
inline constexpr char kContributionSizeMessage[] = "Contribution exceeds the 1 MiB limit.";
inline constexpr std::size_t kContributionMaxBytes = 1'048'576;
inline constexpr std::size_t kContributionMaxRelationships = 4096;

// The stored operations, preceded by the acceptances, merges and
// exclusions that accepted decisions and "exclude_entirely" curations
// imply but that left no stored operation of their own.
std::vector<AutotrackingContributionOperation> retainedContributionOperations(
    const std::vector<AutotrackingStoredActivityCuration>& curations,
    const AutotrackingStoredSuggestionMap& decisions,
    const std::vector<AutotrackingContributionOperation>& operations);

class PatternContributionBuilder {
 public:
  // A fresh random submission id on every call.
  PatternContributionDraft build(const PatternContributionProjection& projection,
                                 const std::vector<AutotrackingContributionOperation>& operations) const;
};

}  // namespace qv::autotracking
