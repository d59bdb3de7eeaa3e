#include "quillvane/services/autotracking/coordinator_autotracking_review_source.h"

#include <nlohmann/json.hpp>

#include "quillvane/services/autotracking/autotracking_errors.h"
#include "quillvane_autotracking/review_preset_id.h"

namespace qv::autotracking {

std::string CoordinatorAutotrackingReviewSource::reviewInterpretation() const {
  nlohmann::ordered_json configuration;
  configuration["reviewPresetId"] = std::string(wireIdOf(coordinator_->reviewPresetSelection().value()));
  nlohmann::ordered_json interpretation;
  interpretation["version"] = 1;
  interpretation["configuration"] = std::move(configuration);
  return interpretation.dump();
}

Task<std::shared_ptr<AutotrackingEpochOperationCoordinator>>
CoordinatorAutotrackingReviewSource::correctionOperationCoordinator() {
  co_return nullptr;
}

// The engine's review reads are not joined to the coordinator yet.
std::optional<Instant> CoordinatorAutotrackingReviewSource::automatedControlSince() const { return std::nullopt; }

Task<AutotrackingSanitizedReviewSnapshot> CoordinatorAutotrackingReviewSource::materialize(
    Instant, std::vector<AutotrackingCommittedSpan>, AutotrackingDayWindow, std::set<std::string>) {
  throw AutotrackingStateError("Automated review is not available in this build.");
  co_return {};
}

Task<AutotrackingSummarySnapshot> CoordinatorAutotrackingReviewSource::summarize(Instant,
                                                                                 std::vector<AutotrackingCommittedSpan>,
                                                                                 AutotrackingSummaryWindow) {
  throw AutotrackingStateError("Automated summaries are not available in this build.");
  co_return {};
}

}  // namespace qv::autotracking
