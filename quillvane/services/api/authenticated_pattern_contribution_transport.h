// Sends the autotracking pattern-contribution document to the account base
// ("/pattern-contributions/") with the bearer headers; the caller reads the
// answer's status and body itself.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>

#include "base/async/task.h"
#include "base/http/http_message.h"

namespace qv {

class QuillvaneApiService;

class AuthenticatedPatternContributionTransport {
 public:
  explicit AuthenticatedPatternContributionTransport(std::shared_ptr<QuillvaneApiService> api) : api_(std::move(api)) {}

  Task<HttpResponse> post(nlohmann::json document);

 private:
  std::shared_ptr<QuillvaneApiService> api_;
};

}  // namespace qv
