// The review source over the session's autotracking runtime coordinator: it
// turns committed Epoch spans into committed time, calls the coordinator
// (whose chain serialises every engine call) and hands back only sanitized
// records. The interpretation follows the selected review preset, so a
// preset change makes every operation queued before it stale.
#pragma once

#include <memory>
#include <string>

#include "quillvane/services/autotracking/capture/profile_runtime_coordinator.h"
#include "quillvane/services/autotracking/review/review_service.h"

namespace qv::autotracking {

class CoordinatorAutotrackingReviewSource final : public AutotrackingReviewSource {
 public:
  explicit CoordinatorAutotrackingReviewSource(std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}

  std::string reviewInterpretation() const override { return coordinator_->reviewInterpretation(); }
  Task<std::shared_ptr<AutotrackingEpochOperationCoordinator>> correctionOperationCoordinator() override {
    return coordinator_->correctionOperationCoordinator();
  }
  std::optional<Instant> automatedControlSince() const override { return coordinator_->automatedControlSince(); }
  // The session boundaries are read only when the review has drafts.
  Task<AutotrackingSanitizedReviewSnapshot> materialize(Instant asOf, std::vector<AutotrackingCommittedSpan> committed,
                                                        AutotrackingDayWindow window,
                                                        std::set<std::string> retainedFrameReferenceIds) override;
  Task<AutotrackingSummarySnapshot> summarize(Instant asOf, std::vector<AutotrackingCommittedSpan> committed,
                                              AutotrackingSummaryWindow window) override;
  Task<AutotrackingReviewUndoAction> splitSuggestion(Instant splitAt, std::string correctionId, Instant createdAt,
                                                     std::string sourceSessionId) override;
  Task<AutotrackingReviewUndoAction> mergeSuggestions(Instant asOf, std::vector<AutotrackingCommittedSpan> committed,
                                                      std::string correctionId,
                                                      std::vector<QuillvaneAutotrackingMergeSuggestion> suggestions,
                                                      AutotrackingDayWindow window) override;
  Task<QuillvaneAutotrackingActivityCurationReceipt> curateActivity(
      std::string constituentId, std::string correctionId, Instant createdAt,
      std::optional<std::string> destinationConstituentId, QuillvaneAutotrackingActivityCurationOperation operation,
      std::string sourceSessionId) override {
    return coordinator_->curateReviewActivity(std::move(constituentId), std::move(correctionId), createdAt,
                                              std::move(destinationConstituentId), operation,
                                              std::move(sourceSessionId));
  }
  Task<void> reapplyActivityCuration(std::string correctionId) override {
    return coordinator_->reapplyReviewActivityCuration(std::move(correctionId));
  }
  Task<void> restoreActivityCuration(std::string correctionId) override {
    return coordinator_->restoreReviewActivityCuration(std::move(correctionId));
  }
  Task<void> detachEvidence(std::string evidenceId, std::string sourceSessionId) override {
    return coordinator_->detachReviewEvidence(std::move(evidenceId), std::move(sourceSessionId));
  }
  Task<void> restoreEvidence(std::string evidenceId, std::string sourceSessionId) override {
    return coordinator_->restoreReviewEvidence(std::move(evidenceId), std::move(sourceSessionId));
  }
  const std::optional<AutotrackingReviewSourceMaterializationDiagnostics>& lastMaterializationDiagnostics()
      const override {
    return diagnostics_;
  }

 private:
  std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator_;
  std::optional<AutotrackingReviewSourceMaterializationDiagnostics> diagnostics_;
};

}  // namespace qv::autotracking
