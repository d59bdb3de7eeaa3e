// The comparisons an undo makes before it restores review records: equal
// relationship lists regardless of order, and whether a pending fragment
// changed only because capture went on.
#pragma once

#include <vector>

#include "quillvane/services/autotracking/review/epoch_gateway.h"
#include "quillvane/services/autotracking/review/review_documents.h"
#include "quillvane/services/autotracking/review/review_store_records.h"

namespace qv::autotracking {

// The draft that recreates a read Epoch as it is (the undo of its deletion).
AutotrackingEpochDraft autotrackingRecreationDraft(const AutotrackingEpochSpan& span);

// By source id, then kind (absorbed before fragment), then related id, in
// plain string order; answers whether x sorts before y.
bool autotrackingCompareReviewRelationships(const AutotrackingReviewRelationship& x,
                                            const AutotrackingReviewRelationship& y);
// Equal as multisets.
bool autotrackingSameReviewRelationships(std::vector<AutotrackingReviewRelationship> a,
                                         std::vector<AutotrackingReviewRelationship> b);
// Both pending without Epoch, the same captured fragment source, and equal
// once the keys that capture keeps growing are left out.
bool autotrackingSamePendingOutsideProducerEvidence(const AutotrackingStoredSuggestion& earlier,
                                                    const AutotrackingStoredSuggestion& current);

}  // namespace qv::autotracking
