// SynchronizationDataOperations: how both sync transports touch the entry
// database. They capture the rows that must leave the device since a cursor
// and merge the rows that arrive; the HTTP transport takes the incremental
// capture and the merge with user consolidation, the folder transport the
// own-node capture and the merge without it.
//
// Promises: every capture and merge runs inside the coherent native
// snapshot, the entry database's native publication gate: it waits for an
// autotracking publication of the same database to end, none starts while it
// runs, and it refuses (capturing or merging nothing) inside an unfinished
// native transaction or while a witness row awaits recovery. A call from
// inside the snapshot enters at once. A capture is complete up to its
// closing HLC: clocks compare whole (time, counter, node id), so a write in
// the cursor's millisecond with a later counter is captured. A merge leaves
// the witness table and integration users out, and merges nothing when one
// row's "hlc" does not parse or the ordinary sync guard refuses. Holds no
// state of its own. Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/task.h"
#include "crdt/hlc.h"
#include "crdt/store/changeset.h"
#include "quillvane/services/autotracking/review/native_publication_gate.h"
#include "quillvane_schema/sync/sync_data_structure.h"

namespace qv {

class AppLogger;
namespace schema {
class Database;
}

namespace synchronization {

// The snapshot refused: an unfinished native transaction, or an
// autotracking operation awaiting recovery.
class SyncSnapshotRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kUnfinishedNativeTransactionMessage =
    "Sync cannot capture an unfinished native transaction.";
inline constexpr const char* kAwaitingLocalRecoveryMessage = "An autotracking operation is awaiting local recovery.";

// A changeset and the modification time up to which it is complete.
struct SyncCaptureResult {
  crdt::Changeset changeset;
  crdt::Hlc closingHlc;
};

struct SyncDataCollaborators {
  std::shared_ptr<schema::Database> database;
  std::shared_ptr<AppLogger> log;
  // Picks the preferred system user after an HTTP merge and publishes it
  // when it changed (the user state holder's consolidation).
  std::function<Task<void>()> consolidateUser;
  // Queues the data keys named by merged "epochs" rows that the device does
  // not hold (the data-key prefetch).
  std::function<Task<void>(std::vector<nlohmann::json>)> enqueueEpochsForPrefetch;
  // The ordinary sync guard of the sync settings; fails to refuse. Without
  // one every merge is allowed.
  std::function<Task<void>()> assertOrdinarySyncAllowed;
};

class SynchronizationDataOperations {
 public:
  explicit SynchronizationDataOperations(SyncDataCollaborators collaborators);

  // --- Captures.
  // Every node's rows modified after the cursor (everything without one).
  Task<SyncCaptureResult> getIncrementalChangeset(std::optional<crdt::Hlc> cursor);
  // Only this node's rows modified after the cursor.
  Task<SyncCaptureResult> sendFilesystemChangeset(std::optional<crdt::Hlc> cursor);
  // The newest modification (of one node when given), inside the snapshot.
  Task<crdt::Hlc> getLastModified(std::optional<std::string> onlyNodeId = std::nullopt);
  // The schema's tables less SQLite's own and the witness table, in schema
  // order; read anew at each call.
  Task<std::vector<std::string>> replicatedNativeTables();

  // --- Merges.
  Task<void> mergeSyncData(schema::SyncDataStructure data, bool consolidateUser = true);
  Task<void> mergeSyncDataWithoutConsolidation(schema::SyncDataStructure data);
  // The guarded merge itself: no witness rows, every "hlc" parsed.
  Task<void> mergeRawChangeset(crdt::Changeset changeset);

  // Runs the action inside the coherent native snapshot and gives its result.
  template <class T>
  Task<T> withCoherentNativeSnapshot(std::function<Task<T>()> action);

 private:
  // The refusals of the snapshot, checked once inside the gate.
  Task<void> requireCoherentNativeState();
  Task<SyncCaptureResult> captureAfter(crdt::Hlc cursor, crdt::Hlc lastModified,
                                       std::optional<std::string> onlyNodeId);
  Task<SyncCaptureResult> getCoherentIncrementalChangeset(std::optional<crdt::Hlc> cursor);
  Task<SyncCaptureResult> sendCoherentFilesystemChangeset(std::optional<crdt::Hlc> cursor);
  Task<void> mergeCoherentRawChangeset(crdt::Changeset changeset);
  Task<void> enqueueMergedEpochs(const crdt::Changeset& changeset);

  SyncDataCollaborators with_;
};

// ---------------------------------------------------------------------------

template <class T>
Task<T> SynchronizationDataOperations::withCoherentNativeSnapshot(std::function<Task<T>()> action) {
  std::function<Task<T>()> checked = [this, &action]() -> Task<T> {
    co_await requireCoherentNativeState();
    if constexpr (std::is_void_v<T>) {
      co_await action();
    } else {
      co_return co_await action();
    }
  };
  if constexpr (std::is_void_v<T>) {
    co_await autotracking::runAutotrackingNativePublicationGate(*with_.database, checked);
  } else {
    co_return co_await autotracking::runAutotrackingNativePublicationGate<T>(*with_.database, checked);
  }
}

}  // namespace synchronization
}  // namespace qv
