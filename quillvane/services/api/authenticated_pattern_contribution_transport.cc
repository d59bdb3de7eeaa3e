#include "quillvane/services/api/authenticated_pattern_contribution_transport.h"

#include "quillvane/services/api/quillvane_api_service.h"

namespace qv {

Task<HttpResponse> AuthenticatedPatternContributionTransport::post(const autotracking::PatternContributionDraft& draft) {
  return api_->authenticatedPostJsonText(kPatternContributionPath, draft.requestBytes());
}

}  // namespace qv
