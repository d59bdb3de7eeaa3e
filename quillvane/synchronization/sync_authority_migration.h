// The journaled move of sync from one authority to another. Before it
// changes anything it stores a snapshot of the sync settings and a state
// document in the live preference store; it then applies the caller's step,
// records the new authority and drops both documents. A failing step
// restores the snapshot; a move interrupted by a crash is finished by
// resumePending; a move toward another target than a pending one first
// rolls that one back. Migrations of one settings instance run one after
// the other, so two of them never interleave their documents.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/serial_gate.h"
#include "base/async/task.h"
#include "quillvane/synchronization/sync_authority.h"

namespace qv {

class AppLogger;
class SyncPreferences;

enum class SyncAuthorityMigrationPhase { preparing, applying };

// "quillvane_sync_authority_migration_v1".
struct SyncAuthorityMigrationState {
  SyncAuthority from = SyncAuthority::none;
  SyncAuthority to = SyncAuthority::none;
  SyncAuthorityMigrationPhase phase = SyncAuthorityMigrationPhase::preparing;
};

// "quillvane_sync_authority_migration_snapshot_v1": the settings a rollback
// puts back. The per-scope HTTP keys and the suspension are not in it.
struct SyncAuthorityMigrationSnapshot {
  std::optional<std::string> syncRoot;
  bool httpEnabled = false;
  std::optional<std::string> httpCursor;
  std::optional<std::int64_t> httpIntervalSeconds;
  SyncAuthority authority = SyncAuthority::none;
};

class SyncAuthorityMigration {
 public:
  // Changes the settings toward the target; receives the live store.
  using ApplyStep = std::function<Task<void>(SyncPreferences&)>;

  SyncAuthorityMigration(std::shared_ptr<SyncPreferences> preferences, std::shared_ptr<AppLogger> logger);

  // Moves sync to `target` with `apply`; completes after the commit, or
  // fails with the step's failure after the rollback.
  Task<void> run(SyncAuthority target, ApplyStep apply);
  // Settles a pending move: finishes it toward its recorded target, or
  // removes a lone document.
  Task<void> resumePending();

  // The documents as stored; an unreadable one counts as none.
  std::optional<SyncAuthorityMigrationState> readState() const;
  std::optional<SyncAuthorityMigrationSnapshot> readSnapshot() const;

 private:
  // The documents a move works under: the pending ones it continues, or
  // the ones it wrote.
  struct Journal {
    SyncAuthorityMigrationState state;
    SyncAuthorityMigrationSnapshot snapshot;
  };

  Task<void> runNow(SyncAuthority target, ApplyStep apply);
  Task<void> rollBackConflictingPending(SyncAuthority target);
  Task<Journal> prepare(SyncAuthority current, SyncAuthority target);
  Task<void> applyAndCommit(const Journal& journal, SyncAuthority target, const ApplyStep& apply);
  static Task<void> resumeApply(SyncAuthority target, std::optional<std::string> snapshotRoot,
                                SyncPreferences& preferences);

  SyncAuthorityMigrationSnapshot captureSnapshot(SyncAuthority current) const;
  Task<void> restoreSnapshot(const SyncAuthorityMigrationSnapshot& snapshot);
  Task<void> writeState(const SyncAuthorityMigrationState& state);
  Task<void> clearMigrationState();

  std::shared_ptr<SyncPreferences> preferences_;
  std::shared_ptr<AppLogger> logger_;
  SerialGate queue_;
};

}  // namespace qv
