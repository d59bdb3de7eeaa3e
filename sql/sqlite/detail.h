// Internals shared by the wrapper's files: the connection handle that
// statements and transactions keep alive, and value conversion both ways.
// Not for use outside sql/sqlite/.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sql/sqlite/sqlite_error.h"
#include "sql/value.h"

namespace qv::sqlite::detail {

// Outlives the Connection object when statements or transactions still refer
// to it; db is null once the connection was closed.
struct Handle {
  sqlite3* db = nullptr;
  std::string path;
  // Savepoint names of nested transactions come from this, never reused.
  std::uint64_t nextSavepoint = 1;

  // The open database, or SqliteError(SQLITE_MISUSE) after close.
  sqlite3* require() const;
};

// The error for rc, with the handle's message when it describes rc.
SqliteError errorFrom(sqlite3* db, int rc);
[[noreturn]] void throwError(sqlite3* db, int rc);
// The handle a moved-from connection keeps: always closed.
const std::shared_ptr<Handle>& closedHandle();

[[noreturn]] void throwClosed();

// Runs SQL without arguments (transaction control, pragmas with literals).
void exec(sqlite3* db, const char* sql);

// A double-quoted identifier; an embedded quote is doubled.
std::string quoteIdentifier(std::string_view name);

void bindValue(sqlite3_stmt* statement, int index, const qv::sql::Value& value);
qv::sql::Value readColumn(sqlite3_stmt* statement, int index);
qv::sql::Value readValue(sqlite3_value* value);
void setResult(sqlite3_context* context, const qv::sql::Value& value);

}  // namespace qv::sqlite::detail
