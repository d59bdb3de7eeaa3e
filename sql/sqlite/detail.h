// Internals shared by the wrapper's files: the connection handle that
// statements and transactions keep alive, and value conversion both ways.
// Not for use outside sql/sqlite/.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "sql/sqlite/sqlite_error.h"
#include "sql/value.h"

namespace qv::sqlite::detail {

// A prepared statement kept for the next execute or query of the same SQL.
struct CachedStatement {
  std::string sql;
  sqlite3_stmt* statement = nullptr;
  int argumentCount = 0;
  std::vector<int> arguments;
};

// Outlives the Connection object when statements or transactions still refer
// to it; db is null once the connection was closed.
struct Handle {
  static constexpr std::size_t kCacheSize = 32;

  sqlite3* db = nullptr;
  std::string path;
  // Savepoint names of nested transactions come from this, never reused.
  std::uint64_t nextSavepoint = 1;
  // Most recently used first. A statement in use is out of the cache, so a
  // nested use of the same SQL (from a SQL function, say) prepares its own.
  std::list<CachedStatement> cache;

  ~Handle();

  // The open database, or SqliteError(SQLITE_MISUSE) after close.
  sqlite3* require() const;

  std::optional<CachedStatement> takeCached(std::string_view sql);
  // Takes a reset statement back, finalizing the least recently used one
  // when the cache is full.
  void giveBack(CachedStatement entry);
  void clearCache();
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
