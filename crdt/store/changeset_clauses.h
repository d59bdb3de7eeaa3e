// The statement a changeset reads one table with: the table's base query with
// the changeset's filters in front of its own WHERE. The filter values are
// bound after the base query's own arguments, never written into the text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "crdt/store/changeset.h"

namespace qv::crdt {

// Parses base.sql as one SELECT (not compound) and makes its WHERE
//   node_id = ?a AND (text bounds) AND modified COLLATE hlc_order > ?b
//   AND (its own WHERE)
// leaving out the parts not given; the placeholders follow the highest
// placeholder number and the number of base.args. The text bounds compare
// `modified` as plain text, which an index on it serves, and hold exactly the
// clock texts after the cursor (left out for a cursor of another shape); the
// clock comparison stays the rule. Throws std::invalid_argument for a
// base query that is not such a SELECT, sql::SqlParseError for one that does
// not parse.
BaseQuery addChangesetClauses(const BaseQuery& base, const std::optional<std::string>& onlyNodeId,
                              const std::optional<std::string>& modifiedAfter);

// The base query of a whole table: every column, rows in key order. After a
// cursor the order is written so that it cannot be read off the key's index
// ("+id"): SQLite then reads the few rows after the cursor through the index
// on `modified` and sorts them, instead of walking every row in key order.
BaseQuery wholeTableQuery(const std::string& table, const std::vector<std::string>& keys, bool afterCursor);

}  // namespace qv::crdt
