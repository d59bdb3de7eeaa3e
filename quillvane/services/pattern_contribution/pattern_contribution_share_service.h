// Sends pattern contributions and reads the service's answer. A draft whose
// delivery is uncertain stays pending, so retry() sends the very same bytes
// (same submission id) again; success and refusals that cannot change on a
// repeat clear it.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/task.h"
#include "quillvane/services/pattern_contribution/pattern_contribution_draft.h"
#include "quillvane/services/pattern_contribution/pattern_contribution_transport.h"

namespace qv::autotracking {

inline constexpr char kNoRetryableContributionMessage[] = "No retryable contribution is pending.";

struct PatternContributionReceipt {
  std::string receiptId;  // 32 lower-case hexadecimal digits
};

class PatternContributionFailure : public std::runtime_error {
 public:
  PatternContributionFailure(std::string code, bool retryable, std::optional<int> status);

  const std::string& code() const { return code_; }
  bool retryable() const { return retryable_; }
  const std::optional<int>& status() const { return status_; }
  // The sentence for the status, then "(HTTP <status>; <code>)", with
  // unknown codes shown as "rejected".
  std::string displayMessage() const;

 private:
  std::string code_;
  bool retryable_;
  std::optional<int> status_;
};

class PatternContributionShareService {
 public:
  explicit PatternContributionShareService(std::shared_ptr<PatternContributionTransport> transport)
      : transport_(std::move(transport)) {}

  // Fails with PatternContributionFailure.
  Task<PatternContributionReceipt> submit(PatternContributionDraft draft);
  // The pending draft again; tracking::StateError without one.
  Task<PatternContributionReceipt> retry();

  bool hasPendingDraft() const { return pending_.has_value(); }

 private:
  Task<PatternContributionReceipt> send();
  PatternContributionReceipt interpret(const HttpResponse& response);
  [[noreturn]] void fail(std::string code, bool retryable, std::optional<int> status);

  std::shared_ptr<PatternContributionTransport> transport_;
  std::optional<PatternContributionDraft> pending_;
};

}  // namespace qv::autotracking
