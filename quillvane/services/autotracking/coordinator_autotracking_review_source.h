// The review source over the session's autotracking runtime coordinator: it
// turns committed Epoch spans into committed time, calls the coordinator
// (whose chain serialises every engine call) and hands back only sanitized
// records. The interpretation follows the selected review preset, so a
// preset change makes every operation queued before it stale.
#pragma once

#include <memory>
#include <string>

#include "quillvane/services/autotracking/autotracking_profile_runtime_coordinator.h"
#include "quillvane/services/autotracking/autotracking_review_service.h"

namespace qv::autotracking {

class CoordinatorAutotrackingReviewSource final : public AutotrackingReviewSource {
 public:
  explicit CoordinatorAutotrackingReviewSource(std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}

  std::string reviewInterpretation() const override { return coordinator_->reviewInterpretation(); }
  // None yet: the corrections side has no journaled partner, so its
  // operations run without one.
  Task<std::shared_ptr<AutotrackingEpochOperationCoordinator>> correctionOperationCoordinator() override;
  std::optional<Instant> automatedControlSince() const override { return coordinator_->automatedControlSince(); }
  // The session boundaries are read only when the review has drafts.
  Task<AutotrackingSanitizedReviewSnapshot> materialize(Instant asOf, std::vector<AutotrackingCommittedSpan> committed,
                                                        AutotrackingDayWindow window,
                                                        std::set<std::string> retainedFrameReferenceIds) override;
  Task<AutotrackingSummarySnapshot> summarize(Instant asOf, std::vector<AutotrackingCommittedSpan> committed,
                                              AutotrackingSummaryWindow window) override;
  const std::optional<AutotrackingReviewSourceMaterializationDiagnostics>& lastMaterializationDiagnostics()
      const override {
    return diagnostics_;
  }

 private:
  std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator_;
  std::optional<AutotrackingReviewSourceMaterializationDiagnostics> diagnostics_;
};

}  // namespace qv::autotracking
