// The JSON form of a review snapshot for tools and fixtures: every list in
// its order, the projection diagnostics with "disposition" and "outcome",
// and the materialization counts, but no phase durations, so two runs over
// the same input print the same bytes.
#pragma once

#include "quillvane_autotracking/quillvane_autotracking.h"
#include "quillvane_autotracking/quillvane_autotracking_review_snapshot.h"

namespace qv::autotracking {

Json reviewSnapshotToJson(const QuillvaneAutotrackingReviewSnapshot& snapshot);
Json reviewDraftToJson(const QuillvaneAutotrackingReviewDraft& draft);
Json summarySnapshotToJson(const QuillvaneAutotrackingSummarySnapshot& snapshot);
// Status, and for an available frame its instant, size and byte count.
Json representativeFrameToJson(const QuillvaneAutotrackingRepresentativeFrame& frame);

}  // namespace qv::autotracking
