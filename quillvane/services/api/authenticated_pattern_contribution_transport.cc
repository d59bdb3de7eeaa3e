#include "quillvane/services/api/authenticated_pattern_contribution_transport.h"

#include "quillvane/services/api/quillvane_api_service.h"

namespace qv {

Task<HttpResponse> AuthenticatedPatternContributionTransport::post(nlohmann::json document) {
  return api_->authenticatedPost("/pattern-contributions/", std::move(document));
}

}  // namespace qv
