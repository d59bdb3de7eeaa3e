#include "quillvane/services/pattern_contribution/pattern_contribution_share_service.h"

#include <array>
#include <string_view>

#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

constexpr std::array<std::string_view, 11> kShownCodes = {
    "unsupported_media_type", "payload_too_large",       "invalid_json", "unsupported_version",
    "invalid_payload",        "submission_conflict",     "temporarily_unavailable",
    "rate_limited",           "rejected",                "ambiguous_response",
    "network_failure"};

bool isShownCode(const std::string& code) {
  for (std::string_view known : kShownCodes) {
    if (code == known) return true;
  }
  return false;
}

bool is2xx(int status) { return status >= 200 && status < 300; }

// Where a repeat of the same bytes may still get through.
bool retryableStatus(int status) { return status == 429 || status >= 500; }

std::string sentenceFor(const std::optional<int>& status, bool retryable) {
  if (status == 401) return "Sign in again before sharing. The server did not accept your session.";
  if (status == 403) return "Your account is not allowed to submit contributions to this server.";
  if (status == 404 || status == 405) return "This server does not provide the contribution endpoint.";
  if (status == 413) return "The contribution is too large. Select a shorter period.";
  if (retryable) return "Sharing may not have completed. Retry sends the same contribution.";
  return "The contribution was not accepted by the server.";
}

}  // namespace

PatternContributionFailure::PatternContributionFailure(std::string code, bool retryable, std::optional<int> status)
    : std::runtime_error("Pattern contribution failed: " + code), code_(std::move(code)), retryable_(retryable),
      status_(status) {}

std::string PatternContributionFailure::displayMessage() const {
  std::string message = sentenceFor(status_, retryable_) + " (";
  if (status_) message += "HTTP " + std::to_string(*status_) + "; ";
  message += isShownCode(code_) ? code_ : "rejected";
  return message + ")";
}

Task<PatternContributionReceipt> PatternContributionShareService::submit(PatternContributionDraft draft) {
  pending_.emplace(std::move(draft));
  PatternContributionReceipt receipt = co_await send();
  co_return receipt;
}

Task<PatternContributionReceipt> PatternContributionShareService::retry() {
  if (!pending_) throw tracking::StateError(kNoRetryableContributionMessage);
  PatternContributionReceipt receipt = co_await send();
  co_return receipt;
}

Task<PatternContributionReceipt> PatternContributionShareService::send() {
  // A copy: the pending draft may be replaced while the request is out.
  const PatternContributionDraft draft = *pending_;
  std::optional<HttpResponse> response;
  try {
    Task<HttpResponse> posting = transport_->post(draft);
    response.emplace(co_await std::move(posting));
  } catch (const PatternContributionFailure&) {
    throw;
  } catch (...) {
    // No sign-in, no connection, any other trouble of the request: it may
    // or may not have arrived.
    throw PatternContributionFailure("network_failure", true, std::nullopt);
  }
  co_return interpret(*response);
}

PatternContributionReceipt PatternContributionShareService::interpret(const HttpResponse& response) {
  const int status = response.status;
  nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    fail("ambiguous_response", is2xx(status) || retryableStatus(status), status);
  }
  if (status == 200 || status == 201) {
    const auto state = body.find("status");
    const auto receipt = body.find("receipt_id");
    if (state != body.end() && *state == "accepted" && receipt != body.end() && receipt->is_string() &&
        isPatternContributionIdentity(receipt->get<std::string>())) {
      pending_.reset();
      return PatternContributionReceipt{receipt->get<std::string>()};
    }
  }
  if (is2xx(status)) fail("ambiguous_response", true, status);
  const auto code = body.find("code");
  fail(code != body.end() && code->is_string() ? code->get<std::string>() : "rejected", retryableStatus(status),
       status);
}

void PatternContributionShareService::fail(std::string code, bool retryable, std::optional<int> status) {
  if (!retryable) pending_.reset();
  throw PatternContributionFailure(std::move(code), retryable, status);
}

}  // namespace qv::autotracking
