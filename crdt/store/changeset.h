// A changeset: the rows of tracked tables that one node sends another, table
// by table in a fixed order, each row with every column of its table (the
// hidden ones included). Rows read by the store carry their clock texts; rows
// to merge carry a clock value (or its text) under "hlc". The type is the one
// the sync container reads and writes.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crdt/changeset_row.h"
#include "crdt/hlc.h"
#include "crdt/write_api.h"

namespace qv::crdt {

// Table name -> rows, in order.
using Changeset = std::vector<std::pair<std::string, std::vector<ChangesetRow>>>;

// The number of rows over all tables.
std::size_t recordCount(const Changeset& changeset);

// The SELECT a changeset reads one table with, before the store adds its
// filters; `args` fill its own placeholders.
struct BaseQuery {
  std::string sql;
  Args args;
};

using BaseQueries = std::map<std::string, BaseQuery, std::less<>>;

// Which rows a changeset holds. Every field is optional.
struct ChangesetFilter {
  // Only rows whose `modified` is later in clock order (taken with the local
  // node id, so the cursor's own stamp is not newer than itself).
  std::optional<Hlc> modifiedAfter = std::nullopt;
  // Only rows whose `node_id` is this.
  std::optional<std::string> onlyNodeId = std::nullopt;
  // Only these tables, in this order; otherwise every tracked table.
  std::optional<std::vector<std::string>> onlyTables = std::nullopt;
};

}  // namespace qv::crdt
