// The statement preparation of the query layer over the CRDT store: the read
// filter that hides soft-deleted rows of plain SELECTs, the queries that are
// never filtered, and CREATE TABLE texts cleared of the hidden columns that
// the write executor declares itself. Pure functions of the statement.
#pragma once

#include <string>
#include <string_view>

#include "crdt/tracked_tables.h"
#include "sql/ast.h"

namespace qv::query {

// Which soft-deleted rows a filtered read may see.
enum class DeletedRows {
  Hidden,   // live rows only: is_deleted 0 or NULL
  Visible,  // live and soft-deleted rows
};

class CrdtQueryUtils {
 public:
  CrdtQueryUtils() = delete;

  // Adds the is_deleted condition of every table reference of the select's
  // FROM clause (plain tables, aliases, each part of a join, common table
  // expressions by name) to its WHERE, in the order of the references.
  // References the tracked set does not track get none. Sub-selects in FROM
  // are filtered on their own with deleted rows hidden, whatever `mode` says;
  // sub-selects elsewhere (result columns, WHERE, WITH) are left alone. A
  // compound select at the top level is left alone entirely.
  static void prepareSelectStatement(sql::Select& select, DeletedRows mode,
                                     const crdt::TrackedTables& tracked);

  // PRAGMAs, "SELECT 1" and plain selects of the catalogue tables, which run
  // unfiltered. `statement` is the parsed text, or null when it did not parse.
  static bool isSpecialQuery(std::string_view sql, const sql::Statement* statement);

  // The text of a CREATE TABLE without column definitions named is_deleted,
  // hlc, node_id or modified, printed again; the text itself for a table the
  // tracked set leaves out. Throws sql::SqlParseError when the text is not a
  // CREATE TABLE statement.
  static std::string prepareCreateTableQuery(std::string_view sql, const crdt::TrackedTables& tracked);

  // A custom statement as it reaches the write executor: a CREATE TABLE
  // prepared as above, anything else (also text that does not parse) as it
  // is. Deciding by the parsed statement keeps "CREATE TABLE" inside a
  // literal or another statement from being taken for one.
  static std::string prepareCustomStatement(std::string_view sql, const crdt::TrackedTables& tracked);

  // The read as it reaches the store: a plain SELECT that is not special,
  // filtered for `mode` and printed with its bare "?" numbered; any other
  // statement, and text that does not parse, as it is. `writes` tells an
  // INSERT, UPDATE or DELETE with RETURNING, which runs as a stamped write.
  struct PreparedRead {
    std::string sql;
    bool writes = false;
    bool numbered = false;  // placeholders already numbered
  };
  static PreparedRead prepareRead(std::string_view sql, DeletedRows mode, const crdt::TrackedTables& tracked);

  // The condition on one reference's is_deleted column (qualified by its
  // alias, or by its table and schema), in parentheses. NULL counts as live.
  static sql::Expr notDeletedCondition(const sql::ColumnRef& isDeleted, DeletedRows mode);
};

}  // namespace qv::query
