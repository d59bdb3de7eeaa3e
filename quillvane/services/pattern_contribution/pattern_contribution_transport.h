// Where the share service posts a contribution; the answer comes back raw,
// whatever its status, and the service interprets it.
#pragma once

#include "base/async/task.h"
#include "base/http/http_message.h"
#include "quillvane/services/pattern_contribution/pattern_contribution_draft.h"

namespace qv::autotracking {

class PatternContributionTransport {
 public:
  virtual ~PatternContributionTransport() = default;
  // Sends the draft's requestBytes unchanged.
  virtual Task<HttpResponse> post(const PatternContributionDraft& draft) = 0;
};

}  // namespace qv::autotracking
