#include "quillvane_crypto/records/enums.h"

#include <array>

namespace qv::crypto {
namespace {

constexpr std::array<std::string_view, 7> kTargetStateNames = {
    "localOnly", "publicationPending", "publishedReadBackVerified", "unlockPortabilityVerified",
    "failed",    "removed",            "legacyBlocked",
};

template <class Enum, std::size_t N>
std::string qualified(std::string_view type, const std::array<std::string_view, N>& names, Enum value) {
  return std::string(type) + "." + std::string(names.at(static_cast<std::size_t>(value)));
}

}  // namespace

std::string_view name(AccessMethodTargetState value) { return kTargetStateNames.at(static_cast<std::size_t>(value)); }

std::optional<AccessMethodTargetState> accessMethodTargetStateNamed(std::string_view name) {
  for (std::size_t i = 0; i < kTargetStateNames.size(); ++i) {
    if (kTargetStateNames[i] == name) return static_cast<AccessMethodTargetState>(i);
  }
  return std::nullopt;
}

std::string toString(AccessMethodTargetState value) {
  return qualified("AccessMethodTargetState", kTargetStateNames, value);
}

std::string toString(DekResolutionStatus value) {
  static constexpr std::array<std::string_view, 7> names = {
      "ok", "sourceUnavailable", "remoteUnavailable", "accessKeyLocked", "missingWrap", "invalidWrap", "missingDekId",
  };
  return qualified("DekResolutionStatus", names, value);
}

std::string toString(PersonalRecoveryAuthorityMutation value) {
  static constexpr std::array<std::string_view, 2> names = {"candidateUmk", "sourceUmk"};
  // The product's type is private, and its text form says so.
  return qualified("_PersonalRecoveryAuthorityMutation", names, value);
}

std::string toString(WorkspaceDekWrapUploadOutcome value) {
  static constexpr std::array<std::string_view, 4> names = {
      "uploaded", "authorizationDenied", "conflictingServerRecord", "failed",
  };
  return qualified("WorkspaceDekWrapUploadOutcome", names, value);
}

std::string toString(PendingWorkspaceDekWrapOutcome value) {
  static constexpr std::array<std::string_view, 6> names = {
      "uploaded", "reconciled", "blockedAuthorization", "blockedConflict", "verificationUnavailable", "failed",
  };
  return qualified("PendingWorkspaceDekWrapOutcome", names, value);
}

std::string toString(TeamRecoveryGrantResult value) {
  static constexpr std::array<std::string_view, 3> names = {"verified", "requiresAdmin", "unavailable"};
  return qualified("TeamRecoveryGrantResult", names, value);
}

std::string toString(CurrentAccountUnlock value) {
  static constexpr std::array<std::string_view, 4> names = {
      "unlocked", "noSupportedMethod", "credentialsRejected", "accountKeyUnverified",
  };
  return qualified("CurrentAccountUnlock", names, value);
}

}  // namespace qv::crypto
