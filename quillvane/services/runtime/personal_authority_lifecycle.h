// What the session runtime reads of the start-up personal-authority gate: its
// status, change notifications and a re-run of its check. The gate itself
// belongs to personal data access; this is the face the runtime depends on.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/async/subscription.h"
#include "base/async/task.h"

namespace qv {

enum class PersonalAuthorityState {
  notRequired,
  notSetUp,
  setupInProgress,
  recoveryInProgress,
  pending,
  contained,
  restored,
};

enum class PersonalAuthorityNextAction {
  none,
  inspectPersonalAuthority,
  retryAfterConnectivityReturns,
  resumeRecovery,
};

struct PersonalAuthorityStatus {
  PersonalAuthorityState state = PersonalAuthorityState::notRequired;
  PersonalAuthorityNextAction nextAction = PersonalAuthorityNextAction::none;
  std::string message;
  // "umk", "dek" or "umk_and_dek" when a reconstruction was involved.
  std::optional<std::string> requestedReconstruction;
  // A machine code refining the state.
  std::optional<std::string> reasonCode;

  // False only in the states that let ordinary sync and personal work run.
  bool needsAttention() const;
  // The cached personal keys stay usable where sync runs, and while the
  // server could not be reached or reports a readable account conflict.
  bool allowsLocalReadCache() const;
};

class PersonalAuthorityReconstructionLifecycle {
 public:
  virtual ~PersonalAuthorityReconstructionLifecycle() = default;

  virtual PersonalAuthorityStatus status() const = 0;
  // True once a run has completed; HTTP sync waits for the first.
  virtual bool hasFinishedRun() const = 0;
  // Called on the loop after every change of status().
  virtual Subscription addListener(std::function<void()> listener) = 0;
  // Re-runs the authority check after any running one; it never fails, and
  // its outcome also arrives as a change.
  virtual Task<PersonalAuthorityStatus> run() = 0;

  // Completes in the states that let ordinary sync run (notRequired,
  // notSetUp, restored); otherwise fails with
  // PersonalAuthorityReconstructionSyncException carrying the status.
  Task<void> assertOrdinarySyncAllowed() const;
  // Completes while the status allows the local read cache; otherwise the
  // same failure.
  Task<void> assertLocalReadCacheAllowed() const;
};

// No lifecycle (a signed-out authority) passes as well.
bool personalAuthorityPasses(const PersonalAuthorityReconstructionLifecycle* lifecycle);

}  // namespace qv
