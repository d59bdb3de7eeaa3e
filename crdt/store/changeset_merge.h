// The two halves of merging a received changeset: checking it against the
// database and the clock (nothing written), then upserting its rows with the
// last-writer-wins condition. Names of tables and columns come from the peer,
// so only tracked tables and their own columns pass, every identifier is
// quoted and every value is bound. Used by SqliteCrdt only.
#pragma once

#include <string>
#include <vector>

#include "base/async/clock.h"
#include "crdt/hlc.h"
#include "crdt/store/changeset.h"
#include "sql/sqlite/connection.h"

namespace qv::crdt {

struct MergeTable {
  std::string name;
  std::vector<std::string> keys;  // primary-key columns, in column order
};

struct MergePlan {
  // The latest of the starting clock and every row clock, with its node id.
  Hlc mergeValue;
  // One per table of the changeset, in its order.
  std::vector<MergeTable> tables;
};

// Throws MergeError around the first failure: a table not among `tracked`, a
// table without primary key or hidden columns, a column the table lacks or
// given twice, a row without a primary-key column, a row without a clock
// value (a Hlc, or a text that parses) under "hlc", a clock node id that is
// not a UUID, and the clock's own merge errors.
MergePlan planMerge(sqlite::Connection& connection, const std::vector<std::string>& tracked,
                    const Changeset& changeset, const Hlc& start, const Clock& clock);

// Upserts every row on the connection (inside the caller's transaction):
// `node_id` and `hlc` from the row's clock value, `modified` the merge value;
// a stored row is replaced whole only when the incoming `hlc` is later.
void writeMerge(sqlite::Connection& connection, const Changeset& changeset, const MergePlan& plan);

}  // namespace qv::crdt
