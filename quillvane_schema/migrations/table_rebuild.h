// The table rebuild of SQLite's procedure for schema changes that ALTER
// TABLE cannot make, run through the CRDT layer: a new table in the target
// shape, every row copied with its hidden columns (soft-deleted rows stay
// deleted, no row is restamped), the old table dropped and the new one
// renamed, the table's indexes, triggers and views made again. One
// transaction: a table is either fully rebuilt or untouched.
#pragma once

#include <map>
#include <set>
#include <string>

#include "base/async/task.h"
#include "crdt/query/query_database.h"
#include "quillvane_schema/migrations/schema_snapshots.h"

namespace qv::schema::migrations {

struct RebuildPlan {
  // Columns the old table lacks; without an expression they take their SQL
  // default (or NULL).
  std::set<std::string> newColumns = {};
  // SQL expressions over the old table's columns, by target column.
  std::map<std::string, std::string> expressions = {};
};

Task<void> rebuildTable(query::QueryDatabase& database, const TableShape& target, RebuildPlan plan = {});

}  // namespace qv::schema::migrations
