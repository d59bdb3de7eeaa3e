// LegacyOrphanedDekRepairService: finds private Epochs (soft-deleted ones
// included) sealed under personal data keys this profile no longer holds
// (orphaned migration keys) and re-encrypts them, one key after another, to
// the account's active personal data key. "repaired" only when every
// re-encryption reported every row written.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/async/task.h"
#include "quillvane/services/epochs/protection/epoch_migration_service.h"
#include "quillvane/services/runtime/runtime_collaborators.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/database/database.h"

namespace qv::epochs {

// (orphaned data key id, active data key id): whether every row moved.
using OrphanedDekReencrypt = std::function<Task<bool>(std::string orphanedDekId, std::string activeDekId)>;

struct LegacyOrphanedDekRepairCollaborators {
  std::shared_ptr<schema::Database> database;
  ActivePersonalDekIdLookup activePersonalDekIdProvider;
  OrphanedDekReencrypt reencrypt;
  std::shared_ptr<AppLogger> log;
};

class LegacyOrphanedDekRepairService final : public RuntimeOrphanedDekRepair {
 public:
  explicit LegacyOrphanedDekRepairService(LegacyOrphanedDekRepairCollaborators collaborators);

  // Failures of reading, of the provider and of a re-encryption pass on;
  // keys moved before one stay moved.
  Task<LegacyOrphanedDekRepairResult> repair() override;

 private:
  Task<std::vector<std::string>> orphanedDekIds();

  LegacyOrphanedDekRepairCollaborators with_;
};

// The two rotation services of the container: no state, no operations.
class WorkspaceDekRotationService {};
class PersonalDekRotationService {};

}  // namespace qv::epochs
