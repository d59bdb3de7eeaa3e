// The pure part of the write executors: one statement text and its arguments
// in, the text that runs and its arguments out. Tracked INSERT and UPDATE get
// the clock's hidden columns, DELETE becomes a soft delete, CREATE TABLE gets
// the hidden column declarations; every added value is a bound argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crdt/hlc.h"
#include "crdt/tracked_tables.h"
#include "crdt/write_api.h"

namespace qv::crdt {

// The hidden columns, in the order they are appended.
inline constexpr std::string_view kIsDeletedColumn = "is_deleted";
inline constexpr std::string_view kHlcColumn = "hlc";
inline constexpr std::string_view kNodeIdColumn = "node_id";
inline constexpr std::string_view kModifiedColumn = "modified";

// The clock text and node id that every statement of one executor writes.
struct Stamp {
  explicit Stamp(const Hlc& hlc) : hlc(hlc.toString()), nodeId(hlc.nodeId()) {}
  std::string hlc;
  std::string nodeId;
};

struct RewrittenStatement {
  // The text to run; empty when the input held no statement (nothing runs).
  std::string sql;
  Args args;
  // Has a RETURNING clause: run through query and answer its rows.
  bool returnsRows = false;
  // The table, as written and without schema, that counts as changed once
  // the statement has run; set for stamped INSERT, UPDATE and DELETE.
  std::optional<std::string> changedTable;
};

// Throws UnsupportedStatementError (BEGIN or COMMIT, several statements,
// several VALUES rows, an INSERT without column list, CREATE TABLE ... AS on a
// tracked table), UnimplementedFeatureError (DEFAULT VALUES) and
// StatementArgumentError. Text the parser cannot read runs as written, unless
// it is a write (INSERT, REPLACE, UPDATE, DELETE, WITH) whose text does not
// show an untracked table: that is refused with UnsupportedStatementError.
RewrittenStatement rewriteStatement(std::string_view sql, const Args& args, const Stamp& stamp,
                                    const TrackedTables& tables);

// The read path: "$N" handled, bare "?" numbered, nothing else changed.
std::string prepareQueryText(std::string_view sql);

}  // namespace qv::crdt
