// The two guard callbacks the service container gives the sync settings.
// The ordinary-sync guard runs, in order, each step the session has: the
// key manager's personal access set-up check, the personal-authority
// lifecycle, the access reconciliation gate and the rollback journal. The
// HTTP-sync guard passes only for an authenticated profile whose lifecycle
// exists, has finished a run and stands at notRequired or restored;
// otherwise it fails with HttpSyncAccountAccessUnavailable. The lifecycle
// is looked up at each call, as the container registers it late.
#pragma once

#include <functional>
#include <memory>

#include "base/async/task.h"

namespace qv {

class PersonalAuthorityReconstructionLifecycle;

using SyncGuard = std::function<Task<void>()>;
using AuthorityLifecycleLookup = std::function<std::shared_ptr<PersonalAuthorityReconstructionLifecycle>()>;

struct OrdinarySyncGuardSteps {
  // Each may be empty: a step the session lacks is skipped.
  SyncGuard personalAccessSetupComplete;
  AuthorityLifecycleLookup lifecycle;
  SyncGuard reconciliationAllowsMutation;
  SyncGuard rollbackAllowsPersonalMutation;
};

SyncGuard composeOrdinarySyncGuard(OrdinarySyncGuardSteps steps);
SyncGuard composeHttpSyncGuard(bool authenticated, AuthorityLifecycleLookup lifecycle);

}  // namespace qv
