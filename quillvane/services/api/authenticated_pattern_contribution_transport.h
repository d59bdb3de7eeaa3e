// Sends the autotracking pattern-contribution document to the account base
// ("/pattern-contributions/") with the bearer headers, its bytes exactly as
// the draft encodes them; the caller reads the answer's status and body.
#pragma once

#include <memory>

#include "base/async/task.h"
#include "base/http/http_message.h"
#include "quillvane/services/pattern_contribution/pattern_contribution_transport.h"

namespace qv {

class QuillvaneApiService;

inline constexpr char kPatternContributionPath[] = "/pattern-contributions/";

class AuthenticatedPatternContributionTransport final : public autotracking::PatternContributionTransport {
 public:
  explicit AuthenticatedPatternContributionTransport(std::shared_ptr<QuillvaneApiService> api) : api_(std::move(api)) {}

  Task<HttpResponse> post(const autotracking::PatternContributionDraft& draft) override;

 private:
  std::shared_ptr<QuillvaneApiService> api_;
};

}  // namespace qv
