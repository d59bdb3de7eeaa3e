// Statements built from a table description and column values, the way the
// data-access objects write rows: every identifier double-quoted, every value
// a bound argument. Only columns the table declares are accepted
// (std::invalid_argument otherwise), so no outside text reaches the SQL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crdt/query/column_values.h"
#include "crdt/query/table_description.h"
#include "sql/sqlite/row.h"

namespace qv::query {

struct SqlStatement {
  std::string sql;
  sqlite::Args args;
};

enum class InsertMode { Insert, InsertOrReplace, InsertOrIgnore };

struct OnConflict {
  enum class Action {
    DoNothing,
    DoUpdate,  // every given column takes the incoming value
  };
  std::vector<std::string> target;  // conflict columns; may be empty for DoNothing
  Action action = Action::DoNothing;
};

// INSERT [OR ...] INTO "t" ("c1", ...) VALUES (?1, ...). Needs at least one
// column.
SqlStatement insertStatement(const TableDescription& table, const ColumnValues& values,
                             InsertMode mode = InsertMode::Insert);
// The same with an ON CONFLICT clause.
SqlStatement upsertStatement(const TableDescription& table, const ColumnValues& values, const OnConflict& onConflict);
// UPDATE of the row with the values' primary key: every other given column
// overwritten. The values must hold every primary-key column.
SqlStatement replaceStatement(const TableDescription& table, const ColumnValues& row);
// UPDATE "t" SET "c1" = ?1, ... WHERE <where>; `where` takes its arguments
// through bare "?" placeholders, numbered after the SET values.
SqlStatement updateStatement(const TableDescription& table, const ColumnValues& set, std::string_view where,
                             sqlite::Args whereArgs = {});

}  // namespace qv::query
