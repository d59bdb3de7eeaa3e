// The session's start-up steps for the protection jobs: the resume of an
// unfinished local protection migration, and the personal maintenance that
// starts it beside the project-key backfill.
#pragma once

#include <functional>
#include <memory>

#include "base/async/task.h"
#include "quillvane/services/epochs/protection/epoch_migration_service.h"
#include "quillvane/services/epochs/protection/epoch_project_key_backfill_service.h"
#include "quillvane/utils/app_logger.h"

namespace qv::keys {
class EpochKeyManager;
}

namespace qv::epochs {

// Starts the migration when protection is on, a user master key is
// unlocked and rows still need protection. Never fails: every refusal and
// failure is a log line.
Task<void> autoResumeLocalProtectionMigration(std::shared_ptr<keys::EpochKeyManager> keyManager,
                                              std::shared_ptr<AppLogger> log,
                                              std::shared_ptr<EpochMigrationService> migration,
                                              std::function<bool()> isEncryptionEnabled);

// Starts the backfill and then the migration resume, waiting for neither.
void startPersonalMaintenance(std::shared_ptr<EpochProjectKeyBackfillService> backfill,
                              std::shared_ptr<keys::EpochKeyManager> keyManager, std::shared_ptr<AppLogger> log,
                              std::shared_ptr<EpochMigrationService> migration,
                              std::function<bool()> isEncryptionEnabled);

}  // namespace qv::epochs
