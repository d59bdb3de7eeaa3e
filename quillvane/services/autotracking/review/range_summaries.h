// The raw intervals the period overviews cut into days: committed work,
// suggested work still open for review, breaks, confirmed idle and the
// hidden activities that still need a work choice, all from one summary
// materialization of the range. Values are immutable.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/time/instant.h"
#include "quillvane/services/autotracking/review/epoch_gateway.h"
#include "quillvane/services/autotracking/review/review_source.h"
#include "quillvane/services/autotracking/review/review_state.h"
#include "quillvane/services/autotracking/review/source_coverage.h"
#include "quillvane/services/autotracking/review/source_pieces.h"

namespace qv::autotracking {

// The summary's own phase durations, for the period views to pass along.
struct AutotrackingSummaryTiming {
  std::chrono::microseconds total{};
  std::vector<std::pair<std::string, std::chrono::microseconds>> phases;
};

struct AutotrackingRangeSummaryInputs {
  // Running Epochs up to the as-of instant; clipped to the window.
  std::vector<AutotrackingEvidenceInterval> committedWork;
  std::vector<AutotrackingEvidenceInterval> suggestedWork;
  std::vector<AutotrackingEvidenceInterval> confirmedIdle;
  std::vector<AutotrackingEvidenceInterval> breaks;
  std::optional<AutotrackingProjectionFreshness> freshness;
  std::int64_t suggestedCount = 0;
  std::int64_t unresolvedHiddenActivityCount = 0;
  std::vector<AutotrackingEvidenceInterval> unresolvedHiddenActivity;
  AutotrackingSummaryTiming timing;
};

// The decisions laid over a summary; suggestedWork is none for a summary
// without captured coverage (the legacy path).
struct AutotrackingSummaryReviewState {
  AutotrackingStoredDecisions decisions;
  std::optional<std::vector<AutotrackingEvidenceInterval>> suggestedWork;
};

// [start, end) cut to the window; none when nothing strictly inside is left.
std::optional<AutotrackingEvidenceInterval> autotrackingSummaryInterval(Instant start, Instant end,
                                                                        Instant windowStart, Instant windowEnd);

// The part of a summary suggestion a record without captured coverage
// leaves open: none once accepted, the part after a dismissed cut, else the
// record's nudged bounds.
std::optional<AutotrackingEvidenceInterval> autotrackingLegacySummarySourceInterval(
    const AutotrackingSummarySuggestion& suggestion, const AutotrackingStoredSuggestion* record, Instant windowStart,
    Instant windowEnd);

// Committed, break and suggested intervals of the summary (suggested: the
// covered state's when given, else the legacy ones).
struct AutotrackingSummaryValues {
  std::vector<AutotrackingEvidenceInterval> committed;
  std::vector<AutotrackingEvidenceInterval> breaks;
  std::vector<AutotrackingEvidenceInterval> suggested;
};
AutotrackingSummaryValues autotrackingSummaryValues(Instant asOf, const AutotrackingCommittedSpans& committed,
                                                    const AutotrackingStoredDecisions& decisions,
                                                    const AutotrackingSummarySnapshot& snapshot,
                                                    const std::optional<std::vector<AutotrackingEvidenceInterval>>& suggested,
                                                    Instant windowStart, Instant windowEnd);

}  // namespace qv::autotracking
