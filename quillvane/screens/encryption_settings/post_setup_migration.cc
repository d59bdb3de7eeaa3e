#include "quillvane/screens/encryption_settings/post_setup_migration.h"

#include <utility>

#include "quillvane/services/access/personal_authority_reconstruction_sync_exception.h"

namespace qv::encryption_settings {

Task<bool> startPostSetupMigration(std::function<Task<void>()> assertSyncAllowed,
                                   std::function<Task<void>()> reconcileAuthority,
                                   std::function<Task<void>()> startMigration) {
  Task<void> reconciling = reconcileAuthority();
  co_await std::move(reconciling);
  bool held = false;
  try {
    Task<void> asserting = assertSyncAllowed();
    co_await std::move(asserting);
    Task<void> starting = startMigration();
    co_await std::move(starting);
  } catch (const PersonalAuthorityReconstructionSyncException&) {
    held = true;
  }
  co_return !held;
}

}  // namespace qv::encryption_settings
