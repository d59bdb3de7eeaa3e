// Before an interrupted Personal access set-up resumes after reconnecting:
// the saved sign-in must still belong to the attached local profile, and a
// token refresh must keep the same account binding; only then does the
// caller's continuation reattach the session. It writes nothing itself (the
// refresh stores its tokens as every refresh does). A refusal names its
// reason as an AccessSetupSessionFailure.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/task.h"

namespace qv {
class LocalProfileRegistry;
}

namespace qv::access {

enum class AccessSetupSessionFailure {
  missingToken,
  invalidToken,
  unboundLocalProfile,
  currentProfileOwnedByAnotherAccount,
  principalUnmapped,
  mappedToOtherProfile,
  refreshUnavailable,
  refreshedBindingMismatch,
  // Raised by the caller's continuation: the session moved on meanwhile.
  sessionChanged,
};

std::string_view accessSetupSessionFailureName(AccessSetupSessionFailure failure);

// Carries its failure and no message of its own (what() is the name).
class AccessSetupSessionRevalidationException : public std::exception {
 public:
  explicit AccessSetupSessionRevalidationException(AccessSetupSessionFailure failure) : failure_(failure) {}
  AccessSetupSessionFailure failure() const { return failure_; }
  const char* what() const noexcept override;

 private:
  AccessSetupSessionFailure failure_;
};

using AccessSetupContinuation = std::function<Task<void>(const std::string& profileId)>;
using AccessTokenRefresh = std::function<Task<std::string>()>;

// `registry` is the one the caller loaded just before; it is not reloaded
// after the refresh. Failures of the continuation pass through, as do
// principal-resolution errors other than a format error.
Task<void> revalidateAccessSetupSession(std::optional<std::string> accessToken, std::string profileId,
                                        AccessSetupContinuation continuation, AccessTokenRefresh refresh,
                                        const LocalProfileRegistry& registry);

}  // namespace qv::access
