// DekPrefetchService: fetches, in the background, the data keys this device
// is known to need but does not hold, from a queue in the meta database that
// survives restarts. Failed fetches are retried after 30 s, doubling up to
// 960 s; while a personal key waits for its retry the key manager is told the
// last failure instead of asking the backend again.
//
// Promises: enqueueing never throws (a failure is logged and answers false);
// personal entries are left untouched while the personal key source is
// unavailable or a local recovery is pending, and neither counts as a
// failure; iterations never overlap; one iteration takes at most 10 entries
// and starts none after 30 s. Loop thread only. Create through
// std::make_shared: the worker's passes keep the service alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "base/async/timer_handle.h"
#include "quillvane/local_meta_db/meta_database.h"
#include "quillvane/services/keys/key_manager_callbacks.h"
#include "quillvane/services/keys/key_manager_guards.h"
#include "quillvane/services/keys/prefetch/dek_prefetch_key_source.h"
#include "quillvane/services/keys/prefetch/local_epoch_references.h"
#include "quillvane/utils/app_logger.h"

namespace qv::keys {

struct DekPrefetchCollaborators {
  std::shared_ptr<AppLogger> log;
  std::shared_ptr<MetaDatabase> metaDatabase;
  std::shared_ptr<DekPrefetchKeySource> keys;
  HasLocalEpochReferences hasLocalEpochReferences;
  // Fails while personal key material must not change; a
  // LocalRecoveryPendingException means "wait".
  PersonalKeyCheck personalMutationGuard;
  // Whether the personal key source (a signed-in backend client) is there.
  std::function<bool()> personalDekSourceAvailable;
  const Clock* clock = &SystemClock::instance();
};

class DekPrefetchService final : public DekPrefetchPort, public std::enable_shared_from_this<DekPrefetchService> {
 public:
  static constexpr std::chrono::seconds kWorkerPeriod{30};
  static constexpr std::chrono::seconds kIterationBudget{30};
  static constexpr int kResolutionFailurePriority = 10;
  static constexpr int kSyncDeltaPriority = -1;

  // The retry delay after `failures` failed attempts: 0 below one, then
  // 30 s doubling per failure, at most 960 s.
  static std::int64_t calculateBackoffMs(std::int64_t failures);

  explicit DekPrefetchService(DekPrefetchCollaborators collaborators);
  ~DekPrefetchService() override;
  DekPrefetchService(const DekPrefetchService&) = delete;
  DekPrefetchService& operator=(const DekPrefetchService&) = delete;

  // --- Queueing. True when a new entry was queued; an entry already queued
  // keeps its priority.
  Task<bool> enqueuePersonalDek(std::string dekId, int priority);
  Task<bool> enqueueWorkspaceDek(std::string workspaceId, std::string dekId, int priority = 0) override;
  // The "epochs" rows of a merged sync delta: each key named that is not
  // held is queued once, at the lowest priority.
  Task<void> enqueueFromEpochsDelta(std::vector<nlohmann::json> rows);

  // --- What the key manager asks.
  Task<void> recordPersonalResolutionFailure(std::string dekId, crypto::DekResolutionStatus status,
                                             int priority = kResolutionFailurePriority) override;
  Task<std::optional<crypto::DekResolutionStatus>> deferredPersonalResolutionStatus(std::string dekId) override;

  // --- The worker.
  // A change to available makes every personal entry due and, while the
  // worker is started, runs a pass at once.
  void setPersonalSourceAvailable(bool available);
  // A pass now, then one every 30 s; a second start only logs.
  void startWorker();
  // No more passes; one in flight runs to its end.
  void stopWorker();
  bool isWorkerStarted() const { return workerTimer_.has_value(); }
  // One pass over the due entries; skipped while another runs.
  Task<void> runWorker();

 private:
  Task<bool> enqueueChecked(std::string dekId, int priority);
  Task<void> processPrefetchEntry(DekPrefetchQueueData entry);
  Task<void> processUnlessHeld(DekPrefetchQueueData entry);
  Task<bool> personalWorkHeld();
  Task<void> guard(const DekPrefetchQueueData& entry);
  Task<void> resolved(const DekPrefetchQueueData& entry);
  Task<void> recordFailure(DekPrefetchQueueData entry, std::string error);
  bool heldInMemory(const DekPrefetchQueueData& entry) const;
  schema::EpochEntity probeFor(const DekPrefetchQueueData& entry) const;
  bool personalSourceAvailable() const;
  std::int64_t nowMillis() const { return clock_.now().millis(); }
  void runWorkerDetached();
  void trace(const std::string& line) const;

  std::shared_ptr<AppLogger> log_;
  std::shared_ptr<MetaDatabase> metaDatabase_;
  DekPrefetchQueueDao& queue_;
  std::shared_ptr<DekPrefetchKeySource> keys_;
  HasLocalEpochReferences hasLocalEpochReferences_;
  PersonalKeyCheck personalMutationGuard_;
  std::function<bool()> personalDekSourceAvailable_;
  const Clock& clock_;

  std::optional<bool> lastPersonalSourceAvailable_;
  std::optional<TimerHandle> workerTimer_;
  bool workerRunning_ = false;
};

}  // namespace qv::keys
