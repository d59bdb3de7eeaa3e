// The faces of the session services that the profile runtime starts or asks,
// reduced to what it uses. The services themselves belong to sync, key
// management, the Epoch store and the recovery journals; each is adapted to
// these interfaces where the session is wired. Any of them may be absent.
#pragma once

#include <any>
#include <functional>
#include <set>
#include <string>

#include "base/async/subscription.h"
#include "base/async/task.h"
#include "base/time/instant.h"

namespace qv {

// The session's sync coordinator.
class RuntimeSyncCoordinator {
 public:
  using DeferredStart = std::function<Task<void>(std::string nodeId)>;
  // A sync event, handed on to the sync state holder unread.
  using SyncEvent = std::any;

  virtual ~RuntimeSyncCoordinator() = default;
  // Waits for the entry database, builds the transports with syncInterval and
  // then awaits onStart with the database's node id.
  virtual Task<void> initializeDeferred(Duration syncInterval, DeferredStart onStart) = 0;
  virtual Task<void> start() = 0;
  virtual Task<void> sync() = 0;
  virtual Subscription subscribeEvents(std::function<void(const SyncEvent&)> listener) = 0;
};

// The session's sync state holder.
class RuntimeSyncState {
 public:
  virtual ~RuntimeSyncState() = default;
  // True when the ordinary-sync assertion fails with one of the personal hold
  // errors, false when it passes; other errors propagate.
  virtual Task<bool> personalSyncStartupIsHeld() = 0;
  virtual void suspendHttpSync() = 0;
  virtual Task<void> handleSyncEvent(const RuntimeSyncCoordinator::SyncEvent& event, const std::string& nodeId) = 0;
};

// The Epoch store's part in a resume.
class RuntimeEpochStore {
 public:
  virtual ~RuntimeEpochStore() = default;
  virtual void resubscribeEpochStreams(bool forceRefresh) = 0;
};

// The key manager's part in a resume.
class RuntimeKeyManager {
 public:
  virtual ~RuntimeKeyManager() = default;
  virtual void personalDekSourceChanged() = 0;
};

// A periodic background worker (the data-key prefetch worker, the historical
// re-encryption runner): start() runs a pass now and then one every period.
class RuntimeBackgroundWorker {
 public:
  virtual ~RuntimeBackgroundWorker() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
};

// The pending-recovery store.
class RuntimePendingRecoveryStore {
 public:
  virtual ~RuntimePendingRecoveryStore() = default;
  // True when the inspection names a blocker other than none.
  virtual Task<bool> hasRecoveryBlocker() = 0;
};

// The recovery rollback journal store.
class RuntimeRollbackJournalStore {
 public:
  virtual ~RuntimeRollbackJournalStore() = default;
  // True when personal mutation is refused by a pending rollback, false when
  // it is allowed; other errors propagate.
  virtual Task<bool> personalMutationBlockedByRollback() = 0;
};

enum class LegacyOrphanedDekRepairStatus { noRepairNeeded, repaired, blocked };

struct LegacyOrphanedDekRepairResult {
  LegacyOrphanedDekRepairStatus status = LegacyOrphanedDekRepairStatus::noRepairNeeded;
  std::set<std::string> orphanedDekIds;
};

// The legacy orphaned data-key repair service.
class RuntimeOrphanedDekRepair {
 public:
  virtual ~RuntimeOrphanedDekRepair() = default;
  virtual Task<LegacyOrphanedDekRepairResult> repair() = 0;
};

}  // namespace qv
