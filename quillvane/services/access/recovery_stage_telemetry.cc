#include "quillvane/services/access/recovery_stage_telemetry.h"

#include <array>
#include <string>

#include "quillvane_crypto/errors.h"

namespace qv::access {

namespace {

constexpr std::array<std::string_view, 21> kMarkers = {
    "submissionEmpty",
    "submissionNonempty",
    "keyUnlockSucceeded",
    "reconciliationStarted",
    "reconciliationReturned",
    "reconciliationFailed",
    "reconciliationSkipped",
    "reconciliationSkippedBySetupReceipt",
    "teamAccessStarted",
    "teamAccessThrew",
    "teamAccessSkippedBySetupReceipt",
    "projectBackfillStarted",
    "projectBackfillUnavailable",
    "dialogSucceeded",
    "dialogFailed",
    "dialogCancelled",
    "dialogResultAcceptedByCaller",
    "dialogResultRejectedByCaller",
    "postUnlockSetupPersisted",
    "postUnlockCallbackFailed",
    "migrationNotRequiredAfterRecovery",
};
constexpr std::array<std::string_view, 3> kSources = {"server", "filesystem", "stagedSetup"};
constexpr std::array<std::string_view, 4> kPhases = {"started", "available", "unavailable", "failed"};
constexpr std::array<std::string_view, 5> kCategories = {"noSourceConfigured", "serverSourceFailed",
                                                        "filesystemSourceFailed", "multipleSourcesFailed",
                                                        "unlockNotConfirmed"};

}  // namespace

std::string_view name(RecoveryStageMarker marker) { return kMarkers.at(static_cast<std::size_t>(marker)); }
std::string_view name(RecoveryWrapSource source) { return kSources.at(static_cast<std::size_t>(source)); }
std::string_view name(RecoveryWrapFetchPhase phase) { return kPhases.at(static_cast<std::size_t>(phase)); }
std::string_view name(RecoveryFailureCategory category) { return kCategories.at(static_cast<std::size_t>(category)); }

void RecoveryStageTelemetry::write(std::string_view tail) const {
  log_->trace("[RECOVERY_STAGE] event=" + std::string(tail));
}

void RecoveryStageTelemetry::marker(RecoveryStageMarker marker) const { write(name(marker)); }

void RecoveryStageTelemetry::wrapFetch(RecoveryWrapSource source, RecoveryWrapFetchPhase phase,
                                       std::optional<std::int64_t> wrapCount,
                                       std::optional<std::int64_t> usableMethodCount) const {
  const bool negative = (wrapCount && *wrapCount < 0) || (usableMethodCount && *usableMethodCount < 0);
  const bool tooMany = usableMethodCount && *usableMethodCount > wrapCount.value_or(0);
  if (negative || tooMany) {
    throw crypto::ArgumentError("wrapCount", "wrap counts are inconsistent", wrapCount.value_or(0));
  }
  std::string line = "wrapFetch phase=" + std::string(name(phase)) + " source=" + std::string(name(source));
  if (wrapCount) line += " wrap_count=" + std::to_string(*wrapCount);
  if (usableMethodCount) line += " usable_method_count=" + std::to_string(*usableMethodCount);
  write(line);
}

void RecoveryStageTelemetry::keyUnlockFailed(RecoveryFailureCategory category) const {
  write("keyUnlockFailed category=" + std::string(name(category)));
}

void RecoveryStageTelemetry::teamAccessReturned(std::int64_t failedCount, std::int64_t pendingCount,
                                                std::int64_t readyCount, std::int64_t workspaceCount) const {
  if (failedCount < 0 || pendingCount < 0 || readyCount < 0 || workspaceCount < 0 ||
      readyCount + pendingCount + failedCount != workspaceCount) {
    throw crypto::ArgumentError("team access counts are inconsistent");
  }
  write("teamAccessReturned workspace_count=" + std::to_string(workspaceCount) +
        " ready_count=" + std::to_string(readyCount) + " pending_count=" + std::to_string(pendingCount) +
        " failed_count=" + std::to_string(failedCount));
}

void RecoveryStageTelemetry::projectBackfillFinished(bool threw, std::int64_t failedCount,
                                                     std::int64_t skippedLockedCount,
                                                     std::int64_t updatedCount) const {
  if (failedCount < 0 || skippedLockedCount < 0 || updatedCount < 0) {
    throw crypto::ArgumentError("project backfill counts must be nonnegative");
  }
  const char* outcome = threw || failedCount > 0 ? "failed" : "returned";
  write("projectBackfillFinished outcome=" + std::string(outcome) + " updated_count=" + std::to_string(updatedCount) +
        " skipped_locked_count=" + std::to_string(skippedLockedCount) + " failed_count=" + std::to_string(failedCount));
}

Task<void> clearKeysWithQaPresenceObservation(std::function<Task<void>()> clearKeys) { co_await clearKeys(); }

}  // namespace qv::access
