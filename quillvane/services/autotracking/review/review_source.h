// What the review service needs of the autotracking engine: the day's
// sanitized suggestions and a range's summary, read over the committed
// Epochs, and the interpretation the results depend on. Only these records
// cross from the engine; its spans, sessions and evidence stay behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/services/autotracking/review/epoch_gateway.h"
#include "quillvane/services/autotracking/review/review_state.h"
#include "quillvane/services/autotracking/review/review_windows.h"
#include "quillvane/services/autotracking/review/sanitized_suggestion.h"
#include "quillvane/services/autotracking/review/source_coverage.h"
#include "quillvane_autotracking/activity_curation.h"
#include "quillvane_autotracking/review_edits.h"

namespace qv::autotracking {

// How the last review or summary spent its time, for the service's timing.
struct AutotrackingReviewSourceMaterializationDiagnostics {
  std::map<std::string, std::chrono::microseconds> phaseDurations;
  std::map<std::string, std::int64_t> counts;
  bool operator==(const AutotrackingReviewSourceMaterializationDiagnostics&) const = default;
};

struct AutotrackingSanitizedReviewSnapshot {
  // One per final time-entry draft, in the engine's order.
  std::vector<AutotrackingSanitizedSuggestion> suggestions;
  std::optional<AutotrackingProjectionFreshness> freshness;
  // Clipped to the day window.
  std::vector<AutotrackingEvidenceInterval> confirmedIdleIntervals;
  std::int64_t unplacedCountTimeOnlyCount = 0;
};

struct AutotrackingSummarySuggestion {
  std::string id;
  Instant startAt;
  Instant endAt;
  CapturedCoverage capturedCoverage;
  bool operator==(const AutotrackingSummarySuggestion&) const = default;
};

struct AutotrackingSummarySnapshot {
  std::vector<AutotrackingSummarySuggestion> suggestions;
  std::optional<AutotrackingProjectionFreshness> freshness;
  std::vector<AutotrackingEvidenceInterval> breakIntervals;
  std::vector<AutotrackingEvidenceInterval> confirmedIdleIntervals;
  std::int64_t unplacedCountTimeOnlyCount = 0;
  std::vector<AutotrackingEvidenceInterval> unplacedCountTimeOnlyIntervals;
};

// Takes one structure edit back.
using AutotrackingReviewUndoAction = std::function<Task<void>()>;

class AutotrackingReviewSource {
 public:
  virtual ~AutotrackingReviewSource() = default;
  // Compared for equality only; changes exactly when the selected review
  // preset or its tuning changes.
  virtual std::string reviewInterpretation() const = 0;
  // Since when capture has been explicitly enabled; none while it is not.
  virtual std::optional<Instant> automatedControlSince() const = 0;
  // The corrections-side partner of a coherent operation.
  virtual Task<std::shared_ptr<AutotrackingEpochOperationCoordinator>> correctionOperationCoordinator() = 0;

  virtual Task<AutotrackingSanitizedReviewSnapshot> materialize(Instant asOf,
                                                                std::vector<AutotrackingCommittedSpan> committed,
                                                                AutotrackingDayWindow window,
                                                                std::set<std::string> retainedFrameReferenceIds) = 0;
  virtual Task<AutotrackingSummarySnapshot> summarize(Instant asOf, std::vector<AutotrackingCommittedSpan> committed,
                                                      AutotrackingSummaryWindow window) = 0;
  // Structure edits, carried out by the engine; their errors are the
  // engine's. Split and merge answer the action that takes them back.
  virtual Task<AutotrackingReviewUndoAction> splitSuggestion(Instant splitAt, std::string correctionId,
                                                             Instant createdAt, std::string sourceSessionId) = 0;
  virtual Task<AutotrackingReviewUndoAction> mergeSuggestions(
      Instant asOf, std::vector<AutotrackingCommittedSpan> committed, std::string correctionId,
      std::vector<QuillvaneAutotrackingMergeSuggestion> suggestions, AutotrackingDayWindow window) = 0;
  virtual Task<QuillvaneAutotrackingActivityCurationReceipt> curateActivity(
      std::string constituentId, std::string correctionId, Instant createdAt,
      std::optional<std::string> destinationConstituentId, QuillvaneAutotrackingActivityCurationOperation operation,
      std::string sourceSessionId) = 0;
  virtual Task<void> reapplyActivityCuration(std::string correctionId) = 0;
  virtual Task<void> restoreActivityCuration(std::string correctionId) = 0;
  virtual Task<void> detachEvidence(std::string evidenceId, std::string sourceSessionId) = 0;
  virtual Task<void> restoreEvidence(std::string evidenceId, std::string sourceSessionId) = 0;

  // Of the last review, or of the last summary that reported any; a failed
  // call keeps what it had set before failing.
  virtual const std::optional<AutotrackingReviewSourceMaterializationDiagnostics>& lastMaterializationDiagnostics()
      const = 0;
};

}  // namespace qv::autotracking
