// The small enumerations of key management. Each one's text form is its type
// name, a point and the value name ("DekResolutionStatus.ok"); values are
// listed in the product's order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::crypto {

enum class AccessMethodTargetState {
  localOnly,
  publicationPending,
  publishedReadBackVerified,
  unlockPortabilityVerified,
  failed,
  removed,
  legacyBlocked,
};

enum class DekResolutionStatus {
  ok,
  sourceUnavailable,
  remoteUnavailable,
  accessKeyLocked,
  missingWrap,
  invalidWrap,
  missingDekId,
};

enum class PersonalRecoveryAuthorityMutation { candidateUmk, sourceUmk };

enum class WorkspaceDekWrapUploadOutcome { uploaded, authorizationDenied, conflictingServerRecord, failed };

enum class PendingWorkspaceDekWrapOutcome {
  uploaded,
  reconciled,
  blockedAuthorization,
  blockedConflict,
  verificationUnavailable,
  failed,
};

enum class TeamRecoveryGrantResult { verified, requiresAdmin, unavailable };

enum class CurrentAccountUnlock { unlocked, noSupportedMethod, credentialsRejected, accountKeyUnverified };

// The bare value name, as target statuses store it ("publicationPending").
std::string_view name(AccessMethodTargetState value);
// Exactly one of the names above, letter case included, else nothing.
std::optional<AccessMethodTargetState> accessMethodTargetStateNamed(std::string_view name);

std::string toString(AccessMethodTargetState value);
std::string toString(DekResolutionStatus value);
std::string toString(PersonalRecoveryAuthorityMutation value);
std::string toString(WorkspaceDekWrapUploadOutcome value);
std::string toString(PendingWorkspaceDekWrapOutcome value);
std::string toString(TeamRecoveryGrantResult value);
std::string toString(CurrentAccountUnlock value);

}  // namespace qv::crypto
