// The statement a changeset reads one table with: the table's base query with
// the changeset's filters in front of its own WHERE. The filter values are
// bound after the base query's own arguments, never written into the text.
#pragma once

#include <optional>
#include <string>

#include "crdt/store/changeset.h"

namespace qv::crdt {

// Parses base.sql as one SELECT (not compound) and makes its WHERE
//   node_id = ?a AND modified COLLATE hlc_order > ?b AND (its own WHERE)
// leaving out the parts not given; a and b follow the highest placeholder
// number and the number of base.args. Throws std::invalid_argument for a
// base query that is not such a SELECT, sql::SqlParseError for one that does
// not parse.
BaseQuery addChangesetClauses(const BaseQuery& base, const std::optional<std::string>& onlyNodeId,
                              const std::optional<std::string>& modifiedAfter);

}  // namespace qv::crdt
