// The review source over the session's autotracking runtime coordinator.
// The interpretation names the selected review preset, so a preset change
// makes every operation queued before it stale.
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

  std::string reviewInterpretation() const override;
  // None yet: the corrections side has no journaled partner, so its
  // operations run without one.
  Task<std::shared_ptr<AutotrackingEpochOperationCoordinator>> correctionOperationCoordinator() override;

 private:
  std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator_;
};

}  // namespace qv::autotracking
