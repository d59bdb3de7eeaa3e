#include "quillvane/services/autotracking/coordinator_autotracking_review_source.h"

#include <nlohmann/json.hpp>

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

}  // namespace qv::autotracking
