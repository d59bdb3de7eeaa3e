// RecoveryStageTelemetry: one trace line per stage of an Access Code or
// Access Password unlock, "[RECOVERY_STAGE] event=<name>" followed by
// key=value pairs of names and counts only, so support can follow an unlock
// without a secret or key in the log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/async/task.h"
#include "quillvane/utils/app_logger.h"

namespace qv::access {

enum class RecoveryStageMarker {
  submissionEmpty,
  submissionNonempty,
  keyUnlockSucceeded,
  reconciliationStarted,
  reconciliationReturned,
  reconciliationFailed,
  reconciliationSkipped,
  reconciliationSkippedBySetupReceipt,
  teamAccessStarted,
  teamAccessThrew,
  teamAccessSkippedBySetupReceipt,
  projectBackfillStarted,
  projectBackfillUnavailable,
  dialogSucceeded,
  dialogFailed,
  dialogCancelled,
  dialogResultAcceptedByCaller,
  dialogResultRejectedByCaller,
  postUnlockSetupPersisted,
  postUnlockCallbackFailed,
  migrationNotRequiredAfterRecovery,
};

enum class RecoveryWrapSource { server, filesystem, stagedSetup };
enum class RecoveryWrapFetchPhase { started, available, unavailable, failed };
enum class RecoveryFailureCategory {
  noSourceConfigured,
  serverSourceFailed,
  filesystemSourceFailed,
  multipleSourcesFailed,
  unlockNotConfirmed,
};

std::string_view name(RecoveryStageMarker marker);
std::string_view name(RecoveryWrapSource source);
std::string_view name(RecoveryWrapFetchPhase phase);
std::string_view name(RecoveryFailureCategory category);

class RecoveryStageTelemetry {
 public:
  explicit RecoveryStageTelemetry(std::shared_ptr<AppLogger> log) : log_(std::move(log)) {}

  void marker(RecoveryStageMarker marker) const;
  // Refuses a negative count or more usable methods than wraps.
  void wrapFetch(RecoveryWrapSource source, RecoveryWrapFetchPhase phase, std::optional<std::int64_t> wrapCount = {},
                 std::optional<std::int64_t> usableMethodCount = {}) const;
  void keyUnlockFailed(RecoveryFailureCategory category) const;
  // Ready, pending and failed must add up to the workspace count.
  void teamAccessReturned(std::int64_t failedCount, std::int64_t pendingCount, std::int64_t readyCount,
                          std::int64_t workspaceCount) const;
  void projectBackfillFinished(bool threw, std::int64_t failedCount, std::int64_t skippedLockedCount,
                               std::int64_t updatedCount) const;

 private:
  void write(std::string_view tail) const;

  std::shared_ptr<AppLogger> log_;
};

// Runs the operation that clears the encryption keys and returns when it
// completes; it records nothing itself.
Task<void> clearKeysWithQaPresenceObservation(std::function<Task<void>()> clearKeys);

}  // namespace qv::access
