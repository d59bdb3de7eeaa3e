// EpochMigrationService: protects the Epochs a profile still holds in
// plaintext. It finds every stored row (soft-deleted ones included) that is
// not fully protected, seals it under the data key of its own scope, clears
// plaintext left on rows already sealed and project keys left on sealed
// tombstones. Keys are resolved and every row prepared in memory before the
// first write (the preflight); the writes run as a background loop in
// batches, and a batch refuses to write when one of its rows changed since
// the preflight, so an edit is never overwritten.
//
// Progress is a replaying stream of MigrationState. One run at a time; pause,
// resume and stop take effect between rows and between batches, never inside
// a transaction. Loop thread only; build it with std::make_shared.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/stream.h"
#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/services/runtime/session_guard.h"
#include "quillvane/services/epochs/epoch_privacy_service.h"
#include "quillvane/services/epochs/protection/protected_rows.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/dao/epochs_dao.h"
#include "quillvane_schema/database/database.h"

namespace qv::keys {
class EpochKeyManager;
}

namespace qv::epochs {

struct MigrationState {
  std::int64_t total = 0;           // eligible rows when the run started
  std::int64_t migratedEpochs = 0;  // rows the run wrote so far
  bool isPaused = false;
  bool isRunning = false;  // also while paused
  std::optional<std::string> error = std::nullopt;

  struct Changes {
    std::optional<std::int64_t> migratedEpochs = std::nullopt;
    std::optional<bool> isPaused = std::nullopt;
    std::optional<bool> isRunning = std::nullopt;
    std::optional<std::string> error = std::nullopt;
  };
  // Keeps total and whatever is not given, except the error: a copy without
  // one has none.
  MigrationState copyWith(const Changes& changes) const;

  friend bool operator==(const MigrationState&, const MigrationState&) = default;
};

struct ProtectionCoverage {
  std::int64_t totalCount = 0;  // every stored row, soft-deleted ones too
  std::int64_t pendingCount = 0;
  std::int64_t protectedCount = 0;
};

// The id of the account's active personal data key (none when unknown).
using ActivePersonalDekIdLookup = std::function<Task<std::optional<std::string>>()>;
// The id of a workspace's active data key (none when unknown).
using ActiveWorkspaceDekIdLookup = std::function<Task<std::optional<std::string>>(std::string workspaceId)>;

struct EpochMigrationCollaborators {
  // Both signed-in sessions only; without them keys are found or made
  // locally.
  std::optional<ActivePersonalDekIdLookup> activePersonalDekIdProvider;
  std::optional<ActiveWorkspaceDekIdLookup> activeWorkspaceDekIdProvider;
  std::shared_ptr<schema::Database> database;
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  std::shared_ptr<AppLogger> log;
  SessionCheck personalAccessSetupGuard;
  SessionCheck personalMutationGuard;
  std::shared_ptr<EpochPrivacyService> privacyService;
  Duration batchPause = kDefaultProtectionBatchPause;
  const Clock* clock = &SystemClock::instance();
};

class EpochMigrationService : public std::enable_shared_from_this<EpochMigrationService> {
 public:
  explicit EpochMigrationService(EpochMigrationCollaborators collaborators);
  EpochMigrationService(const EpochMigrationService&) = delete;
  EpochMigrationService& operator=(const EpochMigrationService&) = delete;

  // Runs the guards (their failure reaches the caller) and the preflight,
  // then launches the loop without waiting for it. True when a run was
  // launched; false when one runs, nothing is left, or the preflight failed
  // (its error is then in the state).
  Task<bool> start();
  // start as a value, for a button.
  std::function<Task<bool>()> startFunction();
  void stop();
  void pause();
  void resume();
  // stop, then the stream publishes nothing more.
  void dispose();
  bool isDisposed() const { return closed_; }

  BehaviorStream<MigrationState>& stateStream() { return state_; }
  const MigrationState& state() const { return state_.value(); }

  // Rows not fully protected now; needs no run.
  Task<std::int64_t> countPlaintextEpochs();
  Task<ProtectionCoverage> getProtectionCoverage();

 private:
  enum class ProgressState { idle, fetching, batchInFlight, betweenBatches, paused };
  struct Batch {
    std::vector<schema::RetainedEpoch> rows;
  };

  // --- Preflight
  Task<bool> prepareMigration(const std::vector<schema::RetainedEpoch>& eligible);
  Task<void> prepareRows(const std::vector<schema::RetainedEpoch>& eligible);
  Task<PreparedKey> resolvePersonalKey();
  Task<PreparedKey> resolveWorkspaceKey(std::string workspaceId);
  Task<std::optional<PreparedKey>> firstResolvingKey(std::vector<std::string> dekIds, std::string visibility,
                                                     std::optional<std::string> workspaceId);
  Task<EpochEntity> encryptForOriginalScope(EpochEntity row);
  void clearPreparedMigration();

  // --- Loop
  void launchMigrationLoop();
  static Task<void> runLoop(std::shared_ptr<EpochMigrationService> self);
  Task<void> runMigration();
  Task<Batch> fetchPlaintextBatch();
  Task<Batch> fetchStrayRows();
  Task<std::int64_t> migrateBatch(const Batch& batch);
  Task<std::int64_t> writeBatch(const std::vector<std::string>& encryptIds, const std::vector<std::string>& scrubIds);
  void completeRun();
  void failRun(const std::exception_ptr& failure);
  void observeStop();

  void publish(MigrationState state);
  void trace(const std::string& line) const { log_->trace(line); }
  static const char* progressName(ProgressState state);

  std::optional<ActivePersonalDekIdLookup> activePersonalDekIdProvider_;
  std::optional<ActiveWorkspaceDekIdLookup> activeWorkspaceDekIdProvider_;
  std::shared_ptr<schema::Database> database_;
  std::shared_ptr<keys::EpochKeyManager> keyManager_;
  std::shared_ptr<AppLogger> log_;
  SessionCheck personalAccessSetupGuard_;
  SessionCheck personalMutationGuard_;
  std::shared_ptr<EpochPrivacyService> privacyService_;
  Duration batchPause_;
  const Clock* clock_;

  // Run state.
  bool isRunning_ = false;
  bool isPaused_ = false;
  bool loopActive_ = false;
  bool batchInFlight_ = false;
  bool stopRequested_ = false;
  bool stopDuringBatch_ = false;
  bool stopDuringFetch_ = false;
  bool resumeRequested_ = false;
  bool closed_ = false;
  ProgressState progressState_ = ProgressState::idle;
  BehaviorStream<MigrationState> state_{MigrationState{}};

  // The prepared migration. Scope key "private" or "team:<workspace id>".
  std::map<std::string, PreparedKey> preparedKeys_;
  std::map<std::string, EpochEntity> preparedSourceRows_;
  std::map<std::string, EpochEntity> preparedEncryptedRows_;
  std::set<std::string> preparedScrubIds_;
  // The eligible rows that were soft-deleted at the preflight.
  std::set<std::string> preparedDeletedIds_;
  // Prepared rows not yet written, in id order: a batch is taken from the
  // front, so no batch reads the rows already done.
  std::set<std::string> pendingIds_;
};

}  // namespace qv::epochs
