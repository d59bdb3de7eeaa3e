// After a new Personal Access set-up: the authority reconciliation runs
// before the migration of plaintext records may start.
#pragma once

#include <functional>

#include "base/async/task.h"

namespace qv::encryption_settings {

// Runs `reconcileAuthority` (its failure passes on), then `assertSyncAllowed`
// and `startMigration`. True once the migration start ran; false when the
// Personal authority still holds sync back
// (PersonalAuthorityReconstructionSyncException); other failures pass on.
Task<bool> startPostSetupMigration(std::function<Task<void>()> assertSyncAllowed,
                                   std::function<Task<void>()> reconcileAuthority,
                                   std::function<Task<void>()> startMigration);

}  // namespace qv::encryption_settings
