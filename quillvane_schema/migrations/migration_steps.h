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

// Integer ids become text (the hook then gives new ids).
struct MigrationFrom1To2 {
  static Task<void> onUpgrade(query::QueryDatabase& database, const SchemaSnapshot& target);
  // New short ids for categories and Epochs; Epoch categories follow.
  static Task<void> onBeforeOpen(Database& database);
};

// Epochs gain their owner; the users table appears.
struct MigrationFrom2To3 {
  static Task<void> onUpgrade(query::QueryDatabase& database, const SchemaSnapshot& target);
  // A local user with an empty e-mail owns every Epoch, which gets a new id;
  // foreign-key enforcement is on afterwards.
  static Task<void> onBeforeOpen(Database& database);
};

// Worklog records, personal information and the user type.
struct MigrationFrom3To4 {
  static Task<void> onUpgrade(query::QueryDatabase& database, const SchemaSnapshot& target);
};

// Content keys, and the encryption and privacy columns.
struct MigrationFrom4To5 {
  static Task<void> onUpgrade(query::QueryDatabase& database, const SchemaSnapshot& target);
  // The privacy backfill, unconditionally.
  static Task<void> onBeforeOpen(Database& database);
};

// The index on users (canonical_id).
struct MigrationFrom5To6 {
  static Task<void> onUpgrade(query::QueryDatabase& database, const SchemaSnapshot& target);
};

// Runs the one step that leaves `from` with its target snapshot and answers
// the target version. std::invalid_argument "Unknown migration from " + from
// for a version outside 1 to 5.
Task<int> migrationSteps(int from, query::QueryDatabase& database);

// The upgrade callback: from `from` to `to`, one step at a time, storing the
// version after each (a failed store of the version is ignored). A failing
// step ends the chain; the steps before it stay applied.
using UpgradeCallback = std::function<Task<void>(query::QueryDatabase&, int from, int to)>;
UpgradeCallback stepByStep();

// The hook that the stored version before the open chooses: the hook of
// 1 to 2, 2 to 3 or 4 to 5, or none (a new file, 3, 5, 6).
using MigrationHook = Task<void> (*)(Database&);
std::optional<MigrationHook> hookForVersion(std::optional<int> versionBefore);

// The before-open callback: the chosen hook, or else the privacy repair.
Task<void> beforeOpen(Database& database, std::optional<int> versionBefore);

}  // namespace qv::schema::migrations
