// What the hold's inspection found: a blocker reason with its safe message
// and, for a usable or legacy hold, the pending state. Safe messages are fit
// for the screen and the log; they name no key, id or path.
#pragma once

#include <optional>
#include <string>

#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state.h"

namespace qv::recovery_hold {

enum class LocalRecoveryBlockerReason {
  none,
  pending,
  incomplete,
  malformed,
  foreignProfile,
  unsupportedVersion,
  legacyCapabilityMissing,
};

// "none", "pending", ..., "legacyCapabilityMissing".
std::string valueNameOf(LocalRecoveryBlockerReason reason);
std::string safeMessageOf(LocalRecoveryBlockerReason reason);

struct LocalRecoveryPendingInspection {
  LocalRecoveryBlockerReason reason = LocalRecoveryBlockerReason::none;
  // Only for pending and legacyCapabilityMissing.
  std::optional<LocalRecoveryPendingState> state;

  std::string safeMessage() const { return safeMessageOf(reason); }
  bool isValidPending() const { return reason == LocalRecoveryBlockerReason::pending; }
};

// The key services' recovery generation: the reason's value name, ":", the
// operation id, ":", the phase's value name; empty parts without a state
// ("none::" without a hold).
std::string recoveryGenerationText(const LocalRecoveryPendingInspection& inspection);

}  // namespace qv::recovery_hold
