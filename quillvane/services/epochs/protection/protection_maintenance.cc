#include "quillvane/services/epochs/protection/protection_maintenance.h"

#include <utility>

#include "base/async/detach.h"
#include "quillvane/services/keys/epoch_key_manager.h"

namespace qv::epochs {
namespace {

Task<void> resumeSteps(keys::EpochKeyManager& keyManager, AppLogger& log, EpochMigrationService& migration,
                       const std::function<bool()>& isEncryptionEnabled) {
  co_await keyManager.warmup();
  if (!isEncryptionEnabled || !isEncryptionEnabled()) {
    log.trace("[MIGRATION] Startup auto-resume skipped: data protection is not enabled");
    co_return;
  }
  const std::optional<keys::ResolvedKey> umk = co_await keyManager.resolveUmk();
  if (!umk) {
    log.trace("[MIGRATION] Startup auto-resume skipped: no unlocked UMK available");
    co_return;
  }
  const std::int64_t count = co_await migration.countPlaintextEpochs();
  if (count == 0) {
    log.trace("[MIGRATION] Startup auto-resume skipped: no plaintext epochs remain");
    co_return;
  }
  const bool started = co_await migration.start();
  if (started) {
    log.trace("[MIGRATION] Startup auto-resume triggered for " + std::to_string(count) + " plaintext epoch(s)");
  } else {
    log.trace("[MIGRATION] Startup auto-resume skipped: migration already running or no work remained");
  }
}

Task<void> runBackfill(std::shared_ptr<EpochProjectKeyBackfillService> backfill) {
  co_await backfill->backfillMissingProjectKeys();
}

}  // namespace

Task<void> autoResumeLocalProtectionMigration(std::shared_ptr<keys::EpochKeyManager> keyManager,
                                              std::shared_ptr<AppLogger> log,
                                              std::shared_ptr<EpochMigrationService> migration,
                                              std::function<bool()> isEncryptionEnabled) {
  std::exception_ptr failure;
  try {
    co_await resumeSteps(*keyManager, *log, *migration, isEncryptionEnabled);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) log->trace("[MIGRATION] Startup auto-resume failed: " + protectionFailureText(failure));
}

void startPersonalMaintenance(std::shared_ptr<EpochProjectKeyBackfillService> backfill,
                              std::shared_ptr<keys::EpochKeyManager> keyManager, std::shared_ptr<AppLogger> log,
                              std::shared_ptr<EpochMigrationService> migration,
                              std::function<bool()> isEncryptionEnabled) {
  // The backfill's guard refusal is its own log line already.
  detach(runBackfill(std::move(backfill)), [](std::exception_ptr) {});
  detach(autoResumeLocalProtectionMigration(std::move(keyManager), std::move(log), std::move(migration),
                                            std::move(isEncryptionEnabled)));
}

}  // namespace qv::epochs
