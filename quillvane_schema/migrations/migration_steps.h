// The schema history of the entry database: one step per version crossed
// (1 to 2 ... 5 to 6), each building the tables it creates or rebuilds in
// the shape of its target snapshot, and the hooks that repair data after the
// chain (new ids, the local user, privacy defaults). Steps and hooks issue
// every statement through the CRDT layer.
#pragma once

#include <functional>
#include <optional>

#include "base/async/task.h"
#include "crdt/query/query_database.h"
#include "quillvane_schema/migrations/schema_snapshots.h"

namespace qv::schema {
class Database;
}

namespace qv::schema::migrations {

// Statements that commit together with the work of a step or a hook.
using InTransaction = std::function<Task<void>(query::QueryDatabase&)>;

// Integer ids become text (the hook then gives new ids).
struct MigrationFrom1To2 {
  static Task<void> onUpgrade(query::QueryDatabase& database, const SchemaSnapshot& target);
  // New short ids for categories and Epochs; Epoch categories follow.
  static Task<void> onBeforeOpen(Database& database, const InTransaction& then = {});
};

// Epochs gain their owner; the users table appears.
struct MigrationFrom2To3 {
  static Task<void> onUpgrade(query::QueryDatabase& database, const SchemaSnapshot& target);
  // A local user with an empty e-mail owns every Epoch, which gets a new id;
  // foreign-key enforcement is on afterwards.
  static Task<void> onBeforeOpen(Database& database, const InTransaction& then = {});
};

// Worklog records, personal information and the user type.
struct MigrationFrom3To4 {
  static Task<void> onUpgrade(query::QueryDatabase& database, const SchemaSnapshot& target);
};

// Content keys, and the encryption and privacy columns.
struct MigrationFrom4To5 {
  static Task<void> onUpgrade(query::QueryDatabase& database, const SchemaSnapshot& target);
  // The privacy backfill, unconditionally.
  static Task<void> onBeforeOpen(Database& database, const InTransaction& then = {});
};

// The index on users (canonical_id).
struct MigrationFrom5To6 {
  static Task<void> onUpgrade(query::QueryDatabase& database, const SchemaSnapshot& target);
};

// Runs the one step that leaves `from` with its target snapshot and answers
// the target version. std::invalid_argument "Unknown migration from " + from
// for a version outside 1 to 5.
Task<int> migrationSteps(int from, query::QueryDatabase& database);

// The upgrade callback: from `from` to `to`, one step at a time, each step
// and the store of the version it reaches in one transaction (a failed store
// of the version is ignored: the next open runs that step again). A failing
// step ends the chain and is rolled back; the steps before it stay applied.
// `withFirstStep` runs first inside the first step's transaction.
using UpgradeCallback = std::function<Task<void>(query::QueryDatabase&, int from, int to)>;
UpgradeCallback stepByStep(InTransaction withFirstStep = {});

// The hook that the stored version before the open chooses: the hook of
// 1 to 2, 2 to 3 or 4 to 5, or none (a new file, 3, 5, 6).
// `then` runs inside the hook's transaction, after it cleared its marker.
using MigrationHook = Task<void> (*)(Database&, const InTransaction& then);
std::optional<MigrationHook> hookForVersion(std::optional<int> versionBefore);

// The before-open callback: the chosen hook, or else the privacy repair;
// `then` commits with the hook (after the repair, in a transaction of its own).
Task<void> beforeOpen(Database& database, std::optional<int> versionBefore, const InTransaction& then = {});

}  // namespace qv::schema::migrations
